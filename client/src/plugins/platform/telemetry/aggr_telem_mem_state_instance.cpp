#include "plugins/platform/telemetry/aggr_telem_mem_state_instance.h"

#include <algorithm>
#include <cmath>

#include "feature_table/telemetry_metadata.h"
#include "framework/driver_interface.h"
#include "framework/metadata.h"
#include "framework/plugin_environment.h"
#include "framework/system_metadata.h"
#include "framework/pmt_helpers.h"
#include "metrics/data_element.h"
#include "metrics/metric.h"
#include "plugins/platform/telemetry/metadata_dispatch.h"
#include "plugins/platform/telemetry/telemetry_record.h"
#include "runtime/counter_width.h"
#include "runtime/data_handle.h"
#include "runtime/descriptions.h"
#include "runtime/formatter.h"
#include "runtime/logging.h"
#include "runtime/quantity.h"
#include "runtime/table_message.h"

namespace {

constexpr const char* kSelfRefresh = "SR (Self Refresh)";
constexpr const char* kClockEnable = "CKE (Clock Enable) Power Down";
constexpr const char* kActive = "Active";
constexpr const char* kUnknown = "Unknown";
// The key the DCLK count's reset is said under (the fields' keys are counter x 64 + their lsb).
constexpr uint64_t kDclkResetKey = ~uint64_t{0};

// floor(part / whole x 10000 x share) / 100: the share (of the part of the time that `share`
// is) cut down to two decimals.
double cutPercent(uint64_t part, uint64_t whole, double share = 1.0) {
    return std::floor(static_cast<double>(part) / static_cast<double>(whole) * 100.0 * 100.0 * share) / 100.0;
}

uint64_t average(uint64_t sum, uint64_t count) {
    return count == 0 ? 0 : sum / count;
}

}  // namespace

AggrTelemMemStateInstance::AggrTelemMemStateInstance(int pluginSid, int metricId, const std::string& name,
                                                     const std::string& title, const std::string& note,
                                                     const std::string& tag)
    : AggrTelemValueInstance(pluginSid, metricId, name, title, pwr::Quantity::temperature(), note, tag),
      m_name(name),
      m_quantity(pwr::Quantity::temperature()),
      m_title(title),
      m_tag(tag),
      m_unread(name),
      m_allOnes(name),
      m_unreadFields(name),
      m_outrun(name) {}

AggrTelemMemStateInstance::~AggrTelemMemStateInstance() = default;

bool AggrTelemMemStateInstance::logEnabled(PWLogLevel level) const {
    return pwr::isLogEnabled(level, m_name.c_str());
}

int AggrTelemMemStateInstance::processMetadata(const pwr::Metadata* metadata) {
    return dispatchMetadata(
        metadata, m_name, [this](const pwr::MsgMetadata& record) { return readCounterOrder(record); },
        [this](const pwr::MetricMetadata& record) { return readSettings(record); });
}

int AggrTelemMemStateInstance::readCounterOrder(const pwr::MsgMetadata& record) {
    telemetry::appendCounters(record, m_orderedCounters);
    m_layoutValid = false;
    if (m_orderedCounters.empty()) {
        if (logEnabled(PW_LOG_LEVEL_WARNING)) {
            pwr::logFormatted(PW_LOG_LEVEL_WARNING, "WARNING: Missing metric metadata \n");
        }
        return 1;
    }
    return 0;
}

int AggrTelemMemStateInstance::readSettings(const pwr::MetricMetadata& record) {
    const auto& values = record.getValues();
    if (values.empty()) {
        if (logEnabled(PW_LOG_LEVEL_WARNING)) {
            pwr::logFormatted(PW_LOG_LEVEL_WARNING, "WARNING: Malformed metric metadata \n");
        }
        return 1;
    }
    m_layoutValid = false;
    for (const auto& [key, value] : values) {
        if (logEnabled(PW_LOG_LEVEL_INFO)) {
            pwr::logFormatted(PW_LOG_LEVEL_INFO, "INFO: Key %s Value %s\n", key.c_str(), value.c_str());
        }
        if (key.find("MULTIPLIER") != std::string::npos) {
            m_multiplier = pwr::stringToNumber<double>(value);
            continue;
        }
        std::string counter;
        std::string ip;
        if (telemetry::readIpDefinition(key, value, m_name, m_counterIps, counter, ip) != 0) {
            return 1;
        }
    }
    return 0;
}

int AggrTelemMemStateInstance::initReports(WriterStream*, const pwr::SystemMetadata& system) {
    if (m_quantity == nullptr) {
        if (logEnabled(PW_LOG_LEVEL_WARNING)) {
            pwr::logFormatted(PW_LOG_LEVEL_WARNING, "WARNING: Invalid Quantity in instance!\n");
        }
        return 1;
    }
    // The container carries each measured interval's states as time (the table's shares over
    // time), so that every over-time output and a library host see what the table sums; its
    // own summary list is empty, the table below being the feature's summary.
    m_metric = std::make_unique<pwr::Metric>(m_title, pwr::Metric::SampledResidency, "MEM-STATE", m_tag, system,
                                             pwr::Quantity::time());
    m_metric->setDescriptorGroupInfo(pwr::FieldDescription("State", ""));
    m_metric->setSummaryBuiltByPlugin();
    m_metric->setEntityGroupInfo(pwr::FieldDescription("", ""));
    m_table = std::make_unique<pwr::TableMessage>(
        "Memory Controller State Summary: Residency (Percentage and Cycles)", nullptr);
    const pwr::EntityHandle* system_ = pwr::EntityHandle::getSystemHandle();
    std::vector<pwr::Metric::EntityDescCombo> combinations;
    m_stateElements.clear();
    for (const char* state : {kActive, kClockEnable, kSelfRefresh}) {
        const pwr::DataDescriptor* descriptor = pwr::DataDescriptor::createNamed(state);
        combinations.push_back({system_, descriptor});
        m_stateElements.push_back(std::make_unique<pwr::DataElement>(system_, descriptor));
    }
    m_metric->setEntityDescriptorCombinations(combinations);
    m_system = &system;
    return 0;
}

// The interval up to the sample is only the container's baseline: its time is not measured
// (the first sample's, from the collection's begin).
void AggrTelemMemStateInstance::deliverBaseline_i(uint64_t tsc) {
    if (m_metric == nullptr || m_stateElements.empty()) {
        return;
    }
    if (m_deliveredAny) {
        m_metric->setBaseline(tsc, *m_stateElements.front());
    } else {
        m_metric->setBaselineFromStart(tsc, *m_stateElements.front());
    }
    m_deliveredAny = true;
}

// A sample not read whole: the time since the last one is not measured.
void AggrTelemMemStateInstance::deliverNotMeasured_i(uint64_t tsc) {
    if (m_metric != nullptr && m_deliveredAny) {
        m_metric->setNotMeasured(tsc, pwr::EntityHandle::getSystemHandle());
    }
}

// The interval's states in timestamp ticks: each state's share of the interval's DCLK cycles
// of its `elapsed` ticks (the container takes a slice's part of it). 1 when refused.
int AggrTelemMemStateInstance::deliverInterval_i(uint64_t tsc, uint64_t cycles, uint64_t srAverage,
                                                 uint64_t ckeAverage, uint64_t elapsed) {
    if (m_metric == nullptr || m_stateElements.size() != 3 || cycles == 0) {
        return 0;
    }
    const uint64_t selfRefresh = srAverage <= cycles ? cycles - srAverage : 0;
    const uint64_t clockEnable = std::min(ckeAverage, cycles - selfRefresh);
    const uint64_t active = cycles - selfRefresh - clockEnable;
    const auto ticks = [&](uint64_t part) {
        return static_cast<uint64_t>(static_cast<unsigned __int128>(part) * elapsed / cycles);
    };
    const uint64_t values[3] = {ticks(active), ticks(clockEnable), ticks(selfRefresh)};
    for (std::size_t k = 0; k < 3; ++k) {
        if (m_stateElements[k]->setValue(values[k]) != 0 || m_metric->setData(tsc, *m_stateElements[k], 0) != 0) {
            if (logEnabled(PW_LOG_LEVEL_WARNING)) {
                pwr::logFormatted(PW_LOG_LEVEL_WARNING,
                                  "WARNING: Mem State plugin  couldn't set data for Container at TSC %llu!\n",
                                  static_cast<unsigned long long>(tsc));
            }
            return 1;
        }
    }
    m_deliveredAny = true;
    return 0;
}

void AggrTelemMemStateInstance::buildLayout() {
    m_layout.assign(m_orderedCounters.size(), {});
    m_hasIps.assign(m_orderedCounters.size(), false);
    for (std::size_t k = 0; k < m_orderedCounters.size(); ++k) {
        const auto ips = m_counterIps.find(m_orderedCounters[k]);
        if (ips == m_counterIps.end()) {
            continue;
        }
        m_hasIps[k] = true;
        for (const pwr::IP& ip : ips->second) {
            Use use = Use::None;
            if (ip.name.find("RATIO-LOW") != std::string::npos) {
                use = Use::RatioLow;
            } else if (ip.name.find("RATIO-HIGH") != std::string::npos) {
                use = Use::RatioHigh;
            } else if (ip.name.find("SR") != std::string::npos) {
                use = Use::SelfRefresh;
            } else if (ip.name.find("CKE") != std::string::npos) {
                use = Use::ClockEnable;
            }
            m_layout[k].push_back(Field{use, ip.msb, ip.lsb, ip.name});
        }
    }
    m_layoutValid = true;
}

void AggrTelemMemStateInstance::takeBaseline_i(const uint8_t* payload, std::size_t counters, uint64_t tsc) {
    deliverBaseline_i(tsc);
    m_measuring = true;
    m_previous.resize(counters);
    for (std::size_t k = 0; k < counters; ++k) {
        m_previous[k] = telemetry::readRaw(payload + k * telemetry::kRecordBytes);
    }
    m_hasBaseline = true;
}

int AggrTelemMemStateInstance::process(const pwr::SystemMetadata& system, const pv_driver_msg* message) {
    if (message == nullptr) {
        return 0;
    }
    if (!telemetry::sampleCanBeRead(*message, !m_orderedCounters.empty(), m_name)) {
        return 1;
    }
    const std::size_t records = message->payload_len / telemetry::kRecordBytes;
    if (records == 0) {
        return 0;
    }
    const std::size_t counters = m_orderedCounters.size();
    if (records < counters) {
        // Each counter reads its own record: a shorter payload cannot be measured.
        if (logEnabled(PW_LOG_LEVEL_DEBUG)) {
            pwr::logFormatted(PW_LOG_LEVEL_DEBUG, "DEBUG: Invalid payload. %zu records for %zu counters\n",
                              records, counters);
        }
        return 1;
    }
    if (!m_layoutValid) {
        buildLayout();
    }
    const uint8_t* payload = message->payload;
    // Every counter takes part in each state's cycles: a sample with a record the driver
    // could not read measures nothing, and the next whole sample is a new baseline.
    bool whole = true;
    for (std::size_t k = 0; k < counters; ++k) {
        if (m_unread.leftOut(payload, counters, 1, k, 0, m_orderedCounters[k], "the memory state report")) {
            whole = false;
        } else if (pwr::readsAllOnes(telemetry::readRaw(payload + k * telemetry::kRecordBytes))) {
            // A value of all ones was not read either.
            if (!m_allOnes.said(k)) {
                m_allOnes.say(k, [&] { return "telemetry record of counter " + m_orderedCounters[k]; });
            }
            whole = false;
        } else if (k < m_layout.size()) {
            // So is a field the report uses that reads all ones for its width.
            const telemetry::Record record = telemetry::readRecord(payload + k * telemetry::kRecordBytes);
            for (const Field& field : m_layout[k]) {
                if (field.use != Use::None && !pwr::telemetryFieldIsRead(record.raw, field.msb, field.lsb)) {
                    m_unreadFields.say(pwr::UnreadFields::fieldKey(k, record.endpointId, field.msb, field.lsb),
                                       field.name, m_orderedCounters[k], record.guid, record.endpointId, field.msb,
                                       field.lsb);
                    whole = false;
                }
            }
        }
    }
    // The time since the previous sample: measured, or (once measuring began) not measured
    // when that sample could not be read whole or a sleep lies between them.
    const uint64_t previousTsc = m_previousTsc;
    // A slice of a result that starts later measures from its start: a sample before it is a
    // baseline only, and of the interval that straddles the start only the slice's part counts.
    // One that stops earlier measures up to its stop: the first sample after it closes the
    // interval that straddles the stop with the slice's part, and none after that counts.
    const uint64_t measuredFrom = system.sliceStartsLater ? system.startTSC : 0;
    const uint64_t measuredTo = system.sliceStopsEarlier ? system.stopTSC : ~uint64_t{0};
    if (message->tsc > measuredTo && (previousTsc == 0 || previousTsc >= measuredTo)) {
        return 0;
    }
    const uint64_t wholeElapsed = previousTsc != 0 && message->tsc > previousTsc ? message->tsc - previousTsc : 0;
    const uint64_t from = std::max(previousTsc, measuredFrom);
    const uint64_t to = std::min(message->tsc, measuredTo);
    const uint64_t elapsed = previousTsc != 0 && to > from ? to - from : 0;
    m_previousTsc = message->tsc;
    if (whole && message->tsc <= measuredFrom) {
        takeBaseline_i(payload, counters, message->tsc);
        return 0;
    }
    if (!whole) {
        if (m_measuring) {
            m_unknownTicks += elapsed;
        }
        deliverNotMeasured_i(message->tsc);
        m_hasBaseline = false;
        return 0;
    }
    const bool afterGap = m_measuring && (!m_hasBaseline || sleptBetween(previousTsc, message->tsc));
    if (!m_hasBaseline || m_previous.size() != counters || afterGap) {
        // The first sample is the baseline: the counters' history before the collection
        // is not part of it. So is the first sample after the metadata named more counters,
        // and the first after a sleep or a sample not read whole: the cycles of such an
        // interval are not measured; the totals leave them out, and its time is Unknown.
        if (afterGap) {
            m_unknownTicks += elapsed;
        }
        takeBaseline_i(payload, counters, message->tsc);
        return 0;
    }
    uint64_t lowNow = 0;
    uint64_t lowBefore = 0;
    uint64_t highNow = 0;
    uint64_t highBefore = 0;
    unsigned dclkWidth = 0;  // bits of the joined DCLK count
    for (std::size_t k = 0; k < counters; ++k) {
        if (!m_hasIps[k]) {
            if (logEnabled(PW_LOG_LEVEL_WARNING)) {
                pwr::logFormatted(PW_LOG_LEVEL_WARNING, "WARNING: Couldn't find an IP name for counter %s\n",
                                  m_orderedCounters[k].c_str());
            }
            return 1;
        }
        const uint64_t now = telemetry::readRaw(payload + k * telemetry::kRecordBytes);
        const uint64_t before = m_previous[k];
        for (const Field& field : m_layout[k]) {
            if (field.use == Use::RatioLow) {
                lowNow = pwr::extractBitRangeValue(now, field.msb, field.lsb);
                lowBefore = pwr::extractBitRangeValue(before, field.msb, field.lsb);
                dclkWidth = std::max(dclkWidth, telemetry::fieldWidth(field.msb, field.lsb));
            } else if (field.use == Use::RatioHigh) {
                highNow = pwr::extractBitRangeValue(now, field.msb, field.lsb);
                highBefore = pwr::extractBitRangeValue(before, field.msb, field.lsb);
                dclkWidth = std::max(dclkWidth, 32u + telemetry::fieldWidth(field.msb, field.lsb));
            }
        }
    }
    const uint64_t dclkNow = (highNow << 32) | lowNow;
    const uint64_t dclkBefore = (highBefore << 32) | lowBefore;
    if (dclkWidth >= 64 ? dclkNow < dclkBefore
                        : pwr::CounterWidth(dclkWidth, 0.0).stepsBackReset(dclkNow, dclkBefore, wholeElapsed)) {
        // A 64-bit DCLK count does not wrap in a run, and a narrower one steps back further
        // than a wrap explains only when it restarted: the interval cannot be measured (its
        // time is Unknown), said once, and this sample is the baseline of the next.
        m_outrun.sayReset(
            kDclkResetKey, [] { return std::string("DCLK count"); }, dclkBefore, dclkNow, wholeElapsed,
            static_cast<double>(system.pvaClockFreqMHz) * 1000.0);
        m_unknownTicks += elapsed;
        takeBaseline_i(payload, counters, message->tsc);
        return 0;
    }
    // The DCLK count is the two halves joined (the high half from bit 32), counted across
    // its wrap.
    const uint64_t dclkDelta = (dclkNow - dclkBefore) & telemetry::widthMask(dclkWidth);
    // No state takes more cycles than the interval has: a field that restarted on its own
    // is capped, as a residency is capped at its sample's duration.
    const uint64_t interval = pwr::scaledTicks(dclkDelta, m_multiplier);
    // A field counts at most once per cycle of the interval, so an interval of more cycles than
    // its width holds may have taken it round more than once: its advance cannot be told, and
    // the interval is not measured (Unknown); this sample is the next one's baseline.
    if (outrun_i(interval, wholeElapsed, system, counters)) {
        m_unknownTicks += elapsed;
        takeBaseline_i(payload, counters, message->tsc);
        return 0;
    }
    uint64_t srTotal = 0;
    uint64_t srCount = 0;
    uint64_t ckeTotal = 0;
    uint64_t ckeCount = 0;
    for (std::size_t k = 0; k < counters; ++k) {
        const uint64_t now = telemetry::readRaw(payload + k * telemetry::kRecordBytes);
        const uint64_t before = m_previous[k];
        for (const Field& field : m_layout[k]) {
            if (field.use != Use::SelfRefresh && field.use != Use::ClockEnable) {
                continue;
            }
            uint64_t delta = telemetry::fieldDelta(now, before, field.msb, field.lsb);
            if (interval != 0 && delta > interval) {
                if (logEnabled(PW_LOG_LEVEL_WARNING)) {
                    pwr::logFormatted(PW_LOG_LEVEL_WARNING,
                                      "WARNING: %s: A delta of %llu cycles in counter %s is more than the "
                                      "interval's %llu DCLK cycles; capped\n",
                                      m_name.c_str(), static_cast<unsigned long long>(delta),
                                      m_orderedCounters[k].c_str(), static_cast<unsigned long long>(interval));
                }
                delta = interval;
            }
            if (field.use == Use::SelfRefresh) {
                srTotal += delta;
                ++srCount;
            } else {
                ckeTotal += delta;
                ++ckeCount;
            }
        }
    }
    // The slice's part of an interval that straddles its start.
    const auto part = [&](uint64_t cycles) {
        return elapsed < wholeElapsed
                   ? static_cast<uint64_t>(static_cast<unsigned __int128>(cycles) * elapsed / wholeElapsed)
                   : cycles;
    };
    m_measuredTicks += elapsed;
    m_dclkTotal += part(pwr::scaledTicks(dclkDelta, m_multiplier));
    m_srSum += part(average(srTotal, srCount));
    m_ckeSum += part(average(ckeTotal, ckeCount));
    if (m_dclkTotal == 0) {
        if (!m_zeroDclkNoted && pwr::isLogEnabled(PW_LOG_LEVEL_ERROR)) {
            pwr::logFormatted(
                PW_LOG_LEVEL_ERROR,
                "Note: Memory Controller DCLK cycles are zero in feature \"%s\" -- output reports will "
                "be empty! \n",
                m_name.c_str());
        }
        m_zeroDclkNoted = true;
        return 1;
    }
    if (m_metric == nullptr) {
        return 1;
    }
    // Each measured interval reaches the container as its states' time (never a placeholder
    // value, which would read as a reading of the memory controller).
    if (deliverInterval_i(message->tsc, interval, average(srTotal, srCount), average(ckeTotal, ckeCount),
                          wholeElapsed) != 0) {
        return 1;
    }
    for (std::size_t k = 0; k < counters; ++k) {
        m_previous[k] = telemetry::readRaw(payload + k * telemetry::kRecordBytes);
    }
    return 0;
}

bool AggrTelemMemStateInstance::outrun_i(uint64_t cycles, uint64_t elapsed, const pwr::SystemMetadata& system,
                                         std::size_t counters) {
    bool outrun = false;
    for (std::size_t k = 0; k < counters && k < m_layout.size(); ++k) {
        for (const Field& field : m_layout[k]) {
            if (field.use != Use::SelfRefresh && field.use != Use::ClockEnable) {
                continue;
            }
            const unsigned width = telemetry::fieldWidth(field.msb, field.lsb);
            if (width >= 64 || cycles <= telemetry::widthMask(width)) {
                continue;
            }
            outrun = true;
            // Timestamp ticks per cycle in this interval: the fastest the field can count.
            const pwr::CounterWidth limit(width, static_cast<double>(elapsed) / static_cast<double>(cycles));
            m_outrun.say(
                k * 64 + field.lsb, limit,
                [&] { return field.name + " field (bits " + std::to_string(field.msb) + ":" +
                             std::to_string(field.lsb) + ") of counter " + m_orderedCounters[k]; },
                elapsed, static_cast<double>(system.pvaClockFreqMHz) * 1000.0);
        }
    }
    return outrun;
}

bool AggrTelemMemStateInstance::sleptBetween(uint64_t from, uint64_t to) {
    return from != 0 && to > from && g_pluginEnvironment != nullptr &&
           g_pluginEnvironment->getTicksAsleep(from, to) != 0;
}

std::vector<AggrTelemMemStateInstance::StateRow> AggrTelemMemStateInstance::stateRows(uint64_t dclk,
                                                                                      uint64_t srSum,
                                                                                      uint64_t ckeSum,
                                                                                      bool& overcounted,
                                                                                      double measuredShare) {
    // The SR cycles are what the SR counters left of the DCLK cycles; SR counters past the
    // DCLK total leave none (and count as overcounting) rather than wrapping round.
    const uint64_t selfRefresh = srSum <= dclk ? dclk - srSum : 0;
    const uint64_t clockEnable = ckeSum;
    overcounted = srSum > dclk || clockEnable > dclk - selfRefresh;
    const uint64_t active = overcounted ? 0 : dclk - selfRefresh - clockEnable;
    if (dclk == 0) {
        return {{kActive, 0.0, active}, {kClockEnable, 0.0, clockEnable}, {kSelfRefresh, 0.0, selfRefresh}};
    }
    return {{kActive, static_cast<double>(active) / static_cast<double>(dclk) * 100.0 * measuredShare, active},
            {kClockEnable, cutPercent(clockEnable, dclk, measuredShare), clockEnable},
            {kSelfRefresh, cutPercent(selfRefresh, dclk, measuredShare), selfRefresh}};
}

void AggrTelemMemStateInstance::settleTrailingSleep() {
    // After the last sample up to the stop: not measured when the machine slept in it (a sleep
    // still open at the stop, whose samples never came).
    const uint64_t stop = m_system != nullptr ? m_system->stopTSC : 0;
    // Nor was it in a slice whose stop no sample after it closed.
    const bool unclosed = m_system != nullptr && m_system->sliceStopsEarlier && m_previousTsc < stop;
    // Nor after the last record read of the log of the samples, cut short: its end is lost.
    const uint64_t samplesEnd = g_pluginEnvironment != nullptr ? g_pluginEnvironment->getSamplesEnd() : 0;
    const bool lostEnd = samplesEnd != 0 && m_previousTsc <= samplesEnd && m_previousTsc < stop;
    if (m_measuring && (unclosed || lostEnd || sleptBetween(m_previousTsc, stop))) {
        // (Of a slice, the part after its start.)
        const uint64_t from = m_system->sliceStartsLater ? std::max(m_previousTsc, m_system->startTSC) : m_previousTsc;
        m_unknownTicks += stop > from ? stop - from : 0;
        m_previousTsc = stop;
    }
}

void AggrTelemMemStateInstance::sendTable() {
    m_table->addField("State", pwr::DataType::STRING, false);
    m_table->addField("Residency (%)", pwr::DataType::REAL, pwr::RealFormatter(0, 2), false);
    m_table->addField("DCLK Cycles", pwr::DataType::UINT, false);
    m_table->createTable();
    m_metric->addStaticTableRowInfo(m_table.get());
    // In a run with time not measured (a sleep, a sample not read whole) the states share the
    // measured time, and "Unknown" the rest: its cycles were not counted.
    const bool withUnknown = m_unknownTicks != 0 && m_dclkTotal != 0;
    const uint64_t time = m_measuredTicks + m_unknownTicks;
    const double measuredShare = withUnknown ? static_cast<double>(m_measuredTicks) / static_cast<double>(time) : 1.0;
    bool overcounted = false;
    const std::vector<StateRow> rows = stateRows(m_dclkTotal, m_srSum, m_ckeSum, overcounted, measuredShare);
    if (overcounted && m_dclkTotal != 0 && logEnabled(PW_LOG_LEVEL_WARNING)) {
        pwr::logFormatted(PW_LOG_LEVEL_WARNING,
                          "WARNING: %s: Overcounting detected with sum of SR and CKE cycles!\n",
                          m_name.c_str());
    }
    for (const StateRow& row : rows) {
        m_table->setFieldValue(0, std::string(row.name));
        // Without DCLK cycles there is no share to give: the cells stay empty.
        if (m_dclkTotal != 0) {
            m_table->setFieldValue(1, row.percent);
            m_table->setFieldValue(2, row.cycles);
        }
        m_metric->addStaticTableRowInfo(m_table.get());
    }
    if (withUnknown) {
        m_table->resetData();  // no cycles: they were not counted
        m_table->setFieldValue(0, std::string(kUnknown));
        m_table->setFieldValue(1, cutPercent(m_unknownTicks, time));
        m_metric->addStaticTableRowInfo(m_table.get());
    }
}

int AggrTelemMemStateInstance::finalizeReports() {
    if (m_table != nullptr && m_metric != nullptr) {
        settleTrailingSleep();
        sendTable();
    }
    if (m_metric == nullptr || m_metric->isEmpty()) {
        return 0;
    }
    if (m_metric->finalize() != 0) {
        if (logEnabled(PW_LOG_LEVEL_WARNING)) {
            pwr::logFormatted(PW_LOG_LEVEL_WARNING,
                              "WARNING: Mem State metric plugin could not finalize the Container\n");
        }
        return 1;
    }
    return 0;
}
