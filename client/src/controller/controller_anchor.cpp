// Keeps the controller library non-empty until its first sources arrive.
namespace pwr::controller {
int controllerAnchor() {
    return 0;
}
}  // namespace pwr::controller
