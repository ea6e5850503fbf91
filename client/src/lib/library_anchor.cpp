// The embedding library's exported interfaces arrive with their own sources; this keeps
// the library a real target until then.
namespace pwr::lib {
int libraryAnchor() {
    return 0;
}
}  // namespace pwr::lib
