#include "internal/app/app.h"

int main(int argc, char** argv) { return app::Main(argc, argv, QAVTOR_VERSION); }
