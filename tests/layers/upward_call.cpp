// Code of the platform layer that calls the application layer, declared by
// hand so that no include root can stop it. Linked whole with only the layers
// below the application, it must not link (tests/layers_refuse.cmake builds it
// and expects that).
namespace tarnquill::app {
int run(bool packaged);
}

int layer_upward_call() { return tarnquill::app::run(false); }
