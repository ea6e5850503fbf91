// A stand-in for the outside bandwidth-counter library, for tests of the environment's
// calls into it. Its answers are set through FakeNivmor_SetStatus.
#include <cstdint>

namespace {
// These live as long as the loaded library and nothing resets them by itself: statuses stay until
// the next FakeNivmor_SetStatus, and the start count only grows, so compare it with an earlier
// reading.
uint32_t g_configStatus = 0;
int g_runStatus = 0;
int g_starts = 0;
char g_errorText[] = "counters locked by firmware";
}  // namespace

extern "C" {
__attribute__((visibility("default"))) void FakeNivmor_SetStatus(uint32_t configStatus, int runStatus) {
    g_configStatus = configStatus;
    g_runStatus = runStatus;
}
__attribute__((visibility("default"))) int FakeNivmor_Starts() {
    return g_starts;
}
__attribute__((visibility("default"))) uint32_t NIVMOR_Config_Event(const char*) {
    return g_configStatus;
}
// Hands out static storage, the same text for every status; the caller must not free it.
__attribute__((visibility("default"))) void NIVMOR_Get_Error_Message(uint32_t, char** text) {
    *text = g_errorText;
}
__attribute__((visibility("default"))) uint32_t NIVMOR_Get_Version(uint32_t* major, uint32_t* minor,
                                                                   uint32_t* revision) {
    *major = 2;
    *minor = 7;
    *revision = 1;
    return 0;
}
__attribute__((visibility("default"))) int NIVMOR_Start_Collection() {
    // Counted even when the status returned is a failure.
    ++g_starts;
    return g_runStatus;
}
__attribute__((visibility("default"))) int NIVMOR_Stop_Collection() {
    // Shares its status with the start.
    return g_runStatus;
}
}
