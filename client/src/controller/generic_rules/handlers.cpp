/*
 * Turns raw counter samples into the values to report: the change since the previous sample, the
 * sample as it is, or the clock ticks that the counters did not account for. A sample enters
 * through handleValue, which counts it and lets the handler's handle change it in place. Settings
 * that affect the difference must be made before the first sample. Residency is summed over
 * several samples and fetched separately with takeResidency.
 */
#include "controller/generic_rules/handlers.h"

#include <cinttypes>

#include "controller/generic_rules/expression.h"
#include "runtime/logging.h"

bool Handler::handleValue(double& value) {
    // Counting comes first because DiffHandler::handle recognizes the first sample by a count of
    // 1.
    ++m_count;
    if (handle(value) == 0) {
        return true;
    }
    PW_LOG_STREAM(PW_LOG_LEVEL_ERROR)
        << "Couldn't satisfy a " << (m_kind == DIFF ? "DIFF" : "INSTANCE") << " request for " << m_name
        << " in the generic metric plugin!" << std::endl;
    return false;
}

void Handler::setSetting(const std::string& key, const std::string& value) {
    PW_LOG_STREAM(PW_LOG_LEVEL_DEBUG)
        << "handler is setting key, value = " << key << "=>" << value << std::endl;
    m_settings[key] = value;
}

const std::string* Handler::setting(const std::string& key) const {
    auto it = m_settings.find(key);
    return it == m_settings.end() ? nullptr : &it->second;
}

int DiffHandler::handle(double& value) {
    if (count() == 1) {
        if (const std::string* start = setting("COUNTER-START")) {
            PW_LOG_STREAM(PW_LOG_LEVEL_DEBUG) << "diff handler has "
                                              << "COUNTER-START"
                                              << " set to " << *start << std::endl;
        }
        if (const std::string* read = setting("COUNTER-READ")) {
            PW_LOG_STREAM(PW_LOG_LEVEL_DEBUG) << "diff handler has "
                                              << "COUNTER-READ"
                                              << " set to " << *read << std::endl;
            m_resetOnRead = *read == "RESET-ON-READ";
        }
    }
    const double current = value;
    // The first sample has no predecessor and gives 0. Samples of 100, 130, 120 and 150 give 0,
    // 30, 0 and 30: the step back is reported as 0, yet 120 becomes the new base.
    double delta = count() <= 1 ? 0.0 : current - m_previous;
    m_wentBack = delta < 0.0;
    if (delta < 0.0) {
        PW_WARNING(
            "WARNING: WARNING: data appears to have wrapped around: previous value = %.2f, current value = "
            "%.2f; won't compute delta!\n",
            m_previous, current);
        delta = 0.0;
    }
    value = delta;
    PW_LOG_STREAM(PW_LOG_LEVEL_DEBUG)
        << "DIFF handler has currValue = " << delta << ", previousValue = " << m_previous << std::endl;
    if (!m_resetOnRead) {
        m_previous = current;
    }
    return 0;
}

int InstanceHandler::handle(double&) {
    PW_DEBUG("DEBUG: INSTANCE handler!\n");
    return 0;
}

int ResHandler::handle(double& value) {
    m_counterTotal += toUnsigned64(value);
    return 0;
}

uint64_t ResHandler::takeResidency(uint64_t tsc) {
    uint64_t residency = 0;
    // A last TSC of 0 means there is no interval yet: the call returns 0 and only sets the
    // starting point. From 1000 to 1500 with a counter total of 300, the residency is 200; a total
    // of 600 is cut to 500 and gives 0.
    if (m_lastTsc != 0) {
        const uint64_t elapsed = tsc - m_lastTsc;
        if (elapsed < m_counterTotal) {
            PW_WARNING("WARNING: at TSC = %" PRIu64 ", tscDelta = %" PRIu64
                       " which is LESS than counter total = %" PRIu64 "\n",
                       tsc, elapsed, m_counterTotal);
            m_counterTotal = elapsed;
        }
        residency = elapsed - m_counterTotal;
        PW_INFO("INFO: at TSC = %" PRIu64 " res = %" PRIu64 " ticks\n", tsc, residency);
    }
    m_lastTsc = tsc;
    m_counterTotal = 0;
    return residency;
}

std::unique_ptr<Handler> createHandler(int kind) {
    if (kind == Handler::DIFF) {
        return std::make_unique<DiffHandler>();
    }
    return std::make_unique<InstanceHandler>();
}
