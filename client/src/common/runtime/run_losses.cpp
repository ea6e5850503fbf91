/*
 * Keeps a process-wide list of loss causes behind one mutex. Readers get a copy, so they can walk
 * it unlocked while other threads add notes.
 */
#include "runtime/run_losses.h"

#include <mutex>

namespace pwr {

namespace {

std::mutex g_runLossesMutex;
std::vector<std::string> g_runLosses;

}  // namespace

void noteRunLoss(const std::string& cause) {
    std::lock_guard<std::mutex> lock(g_runLossesMutex);
    g_runLosses.push_back(cause);
}

std::vector<std::string> runLosses() {
    std::lock_guard<std::mutex> lock(g_runLossesMutex);
    return g_runLosses;
}

void clearRunLosses() {
    std::lock_guard<std::mutex> lock(g_runLossesMutex);
    g_runLosses.clear();
}

}  // namespace pwr
