// Code of the platform layer that includes a header of the application layer.
// The application's include root is not on the platform layer's path, so this
// must not compile (tests/layers_refuse.cmake builds it and expects that).
#include "app/settings.h"

int layer_upward_include() { return 0; }
