/*
 * Opens the MongoDB client from the Mongo section of the global settings.
 */
#include "internal/app/wire_gen.h"

namespace app {

Opened<service::mongodb::Client> InitMongoDB() { return service::mongodb::NewMongoDB(config::C.Mongo); }

}  // namespace app
