// A host that loads libPavrit for each job: three rounds of dlopen, initialize (in "work"),
// shutdown and dlclose, with nothing collected. The library stays loaded once a process
// has loaded it and is initialised once: every round prints its initialize result, and the
// first round must succeed, the later ones be refused; then status 0, else 1.
// It uses the library's public header only; 2 when the library cannot be loaded.
//
//   pavrit-reload-host <path of libPavrit.so>
#include <dlfcn.h>
#include <pavrit/api.h>

#include <cstdio>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: pavrit-reload-host <path of libPavrit.so>\n");
        return 2;
    }
    int results[3] = {};
    APIHandle* handles[3] = {};
    for (int round = 0; round < 3; ++round) {
        void* module = ::dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
        if (module == nullptr) {
            std::fprintf(stderr, "reload host: %s\n", ::dlerror());
            return 2;
        }
        auto get = reinterpret_cast<GetAPIHandleFn>(::dlsym(module, "getAPIHandle"));
        if (get == nullptr) {
            return 2;
        }
        handles[round] = get();
        results[round] = handles[round]->initialize("", "work", true);
        std::printf("round %d: initialize %d\n", round + 1, results[round]);
        std::fflush(stdout);
        handles[round]->shutdown();
        ::dlclose(module);
    }
    const bool same = handles[1] == handles[0] && handles[2] == handles[0];
    return results[0] == 0 && results[1] == -1 && results[2] == -1 && same ? 0 : 1;
}
