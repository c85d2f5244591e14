// A base helper that reaches up into the report service.
#include "internal/app/config/config.h"
