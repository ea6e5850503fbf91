// The samples of the Type-C configuration status: the firmware information is kept for the
// end of the run; the pad, power-management, port-status and command samples become data of
// the reports. The pad and command events are reported where their value changed since the
// previous sample of their message, and at a message's first sample. The power-management
// state and the port fields are given to their containers at every sample, since a container
// weighs each value by the time since the point before it: every interval then carries the
// value read at its end. The ports' Total Observed tables still count observations only (a
// port's first reading, or one whose register value changed), which the port reports'
// accumulators are told of. A word that reads all ones is no reading: the reports it feeds are
// told that their entity's sample was left out (that interval alone is not measured), and the
// word's last value read stays the one the next reading is compared with, so that a value read
// again after it is no new observation or event.
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "framework/plugin_environment.h"
#include "plugins/platform/typec/tcss_config_status_metric.h"
#include "runtime/data.h"
#include "runtime/data_handle.h"
#include "runtime/descriptions.h"
#include "runtime/logging.h"

namespace {

constexpr const char* kW1 =
    "WARNING: TCSS Cfg Status metric plugin couldn't set value for Data Element at TSC %llu!\n";
constexpr const char* kW3 =
    "WARNING: TCSS Cfg Status metric plugin couldn't set data for Port Command container at TSC %llu!\n";
constexpr const char* kW4 = "WARNING: TCSS Cfg Status metric plugin couldn't set data for container at TSC %llu!\n";

std::string hexText(uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%x", value);
    return text;
}

constexpr uint32_t kTcssUnreadWord = 0xFFFFFFFFu;  // a register word that was not read

// The word becomes its message's previous value, unless it was not read.
void keepReading(uint32_t value, uint32_t& previous, std::vector<bool>::reference awaiting) {
    if (value != kTcssUnreadWord) {
        previous = value;
        awaiting = false;
    }
}

bool refused(const char* format, uint64_t tsc) {
    PW_WARNING(format, static_cast<unsigned long long>(tsc));
    return false;
}

}  // namespace

TCSSConfigStatusMetric::TCSSConfigStatusMetric(int sid) : m_sid(sid) {
    for (int id : {6, 7, 10, 15}) {
        m_firstSample[id] = true;
    }
}

TCSSConfigStatusMetric::~TCSSConfigStatusMetric() = default;

int TCSSConfigStatusMetric::process(const pv_driver_msg* message, uint8_t reason, const pwr::RunWindow& window) {
    if (message != nullptr) {
        const int id = message->msg_id;
        bool& reached = m_reachedWindow[message->msg_id & 0xFF];
        if (!reached && message->tsc >= window.first()) {
            reached = true;
            const auto first = m_firstSample.find(id);
            if (first != m_firstSample.end()) {
                first->second = true;
                // A slice that starts later: its first samples may lie in a sleep.
                m_firstThroughSleep[static_cast<std::size_t>(id) & 0xFF] = window.first() != 0;
            }
        }
        if (id != 5) {
            pv_driver_msg header = *message;
            header.payload = nullptr;
            header.payload_len = 0;
            m_lastMessages[id] = header;
        }
        // A first sample after a slice's stop is none of the slice's readings: its events lie
        // after the slice, and a slice that holds no sample of them has no event.
        return processPass(*message, message->payload, false, reason);
    }
    for (const auto& [id, header] : m_lastMessages) {
        if (processPass(header, nullptr, true, reason) != 0) {
            return 1;
        }
    }
    return 0;
}

void TCSSConfigStatusMetric::warnSkipped(int id) {
    bool& warned = m_skipWarned[id];
    if (!warned) {
        warned = true;
        PW_WARNING("WARNING: TCSS Cfg Status metric plugin skips values of message %d that no report element carries\n",
                   id);
    }
}

int TCSSConfigStatusMetric::processPass(const pv_driver_msg& header, const uint8_t* payload, bool replay,
                                        uint8_t reason) {
    const int id = header.msg_id;
    const bool sampling = reason != 1 && reason != 2;
    std::vector<uint32_t>& previous = m_previousValues[id];
    const std::size_t n = replay ? previous.size() : (payload != nullptr ? header.payload_len / 4 : 0);
    std::vector<uint32_t>& values = m_values;
    values.resize(n);
    for (std::size_t j = 0; j < n; ++j) {
        if (replay) {
            values[j] = previous[j];
        } else {
            std::memcpy(&values[j], payload + 4 * j, 4);
        }
    }
    if (id == 5) {
        for (std::size_t j = 0; j < n; ++j) {
            m_firmwareValues[static_cast<uint32_t>(j)] = values[j];
        }
        return 0;
    }
    const bool first = m_firstSample[id];
    std::vector<bool>& awaiting = m_awaitingFirstReading[id];
    awaiting.resize(std::max(awaiting.size(), previous.size()), false);
    if (previous.size() < n) {
        // A sample longer than the first one of its message has no previous value to compare
        // its extra values with: they count as new.
        awaiting.resize(n, !previous.empty());
        previous.resize(n, 0);
    }
    m_changed.assign(n, false);
    for (std::size_t j = 0; j < n; ++j) {
        // A word reading all ones was not read: no field is decoded from it, and the next
        // word read is compared with the last one read before it (or is reported as the
        // message's first sample would have been). A replay repeats the words that were read.
        if (replay) {
            m_changed[j] = !awaiting[j];
        } else if (values[j] == kTcssUnreadWord) {
            awaiting[j] = awaiting[j] || first;
            if (sampling) {
                sayUnread(id, j);
                // A port left out is told after the ports read, so that a port first read in
                // this sample is among the reports' entities before a point is delivered.
                if (id != 10) {
                    leaveOut(header.tsc, id, j);
                }
            }
        } else {
            m_changed[j] = first || awaiting[j] || values[j] != previous[j];
        }
    }
    // The first samples of a slice that starts in a sleep are taken asleep: they report no
    // event, and the events in force then are reported once, by the first sample taken in
    // measured time (a run's first sample reports the values in force at its begin once).
    bool& throughSleep = m_firstThroughSleep[static_cast<std::size_t>(id) & 0xFF];
    const bool heldBack = !replay && sampling && first && throughSleep && (id == 6 || id == 15) &&
                          g_pluginEnvironment != nullptr && header.tsc != 0 &&
                          g_pluginEnvironment->getTicksAsleep(header.tsc - 1, header.tsc) != 0;
    if (heldBack) {
        m_changed.assign(n, false);
    }
    bool ok = true;
    if (sampling) {
        switch (id) {
            case 6:
                ok = processInterrupt(header.tsc, values, m_changed);
                break;
            case 7:
                ok = processPmStatus(header.tsc, values);
                break;
            case 10:
                ok = processPortStatus(header.tsc, values, m_changed);
                for (std::size_t j = 0; ok && j < n; ++j) {
                    if (values[j] == kTcssUnreadWord) {
                        leaveOut(header.tsc, id, j);
                    }
                }
                break;
            case 15:
                ok = processCommands(header.tsc, values, m_changed, previous, awaiting);
                break;
            default:
                break;
        }
        if (!ok) {
            return 1;
        }
        if (id == 6 || id == 7 || id == 10) {
            for (std::size_t j = 0; j < n; ++j) {
                keepReading(values[j], previous[j], awaiting[j]);
            }
        }
    }
    // A sample that reported nothing (taken asleep, or consumed by a reset) leaves the events
    // in force to the next one. (The states, given at every sample, reach the measured time
    // with the next sample.)
    throughSleep = throughSleep && first && (id == 6 || id == 15) && (!sampling || heldBack);
    m_firstSample[id] = throughSleep;
    return 0;
}

const pwr::DataDescriptor* TCSSConfigStatusMetric::eventDescriptor(
    std::map<uint32_t, const pwr::DataDescriptor*>& cache, uint32_t raw,
    const std::vector<std::pair<const pwr::Attribute*, std::string>>& attributes) {
    const auto found = cache.find(raw);
    if (found != cache.end()) {
        return found->second;
    }
    pwr::DataDescriptorBuilder builder(hexText(raw), "");
    for (const auto& [attribute, text] : attributes) {
        builder.addAttributeValue(attribute, pwr::Data(text));
    }
    const pwr::DataDescriptor* descriptor = pwr::DataDescriptor::create(builder);
    cache.emplace(raw, descriptor);
    return descriptor;
}

void TCSSConfigStatusMetric::leaveOut(uint64_t tsc, int id, std::size_t position) {
    switch (id) {
        case 6:
            if (m_metrics[11] != nullptr && m_interruptElement != nullptr) {
                m_metrics[11]->setNotMeasured(tsc, m_interruptElement->getEntity());
            }
            break;
        case 7:
            leaveOutPmStatus(tsc);
            break;
        case 10:
            leaveOutPort(tsc, position);
            break;
        case 15:
            if (position < 2 && m_metrics[9 + position] != nullptr &&
                m_commandElements[position] != nullptr) {
                m_metrics[9 + position]->setNotMeasured(tsc, m_commandElements[position]->getEntity());
            }
            break;
        default:
            break;
    }
}

// A port's status is read whole in each sample: only this sample's interval is not measured, in
// every field's table (no observation is marked, so no Total Observed table counts it).
void TCSSConfigStatusMetric::leaveOutPort(uint64_t tsc, std::size_t position) {
    if (position >= m_portEntities.size()) {
        return;
    }
    const pwr::EntityHandle* port = m_portEntities[position];
    for (const PortDecode& decode : m_portDecode) {
        const std::size_t count = decode.field >= 1 ? 1 : decode.names->size();
        const std::size_t first = decode.field >= 1 ? position : position * count;
        for (std::size_t k = first; k < first + count && k < decode.elements->size(); ++k) {
            pwr::DataElement& element = *(*decode.elements)[k];
            element.setEntity(port);
            decode.metric->setBaseline(tsc, element);
        }
    }
}

// The PM status is read whole in each sample: only this sample's interval is not measured.
void TCSSConfigStatusMetric::leaveOutPmStatus(uint64_t tsc) {
    if (m_pmMetric != nullptr && m_pmElement != nullptr) {
        m_pmElement->setEntity(m_pmEntity);
        m_pmMetric->setBaseline(tsc, *m_pmElement);
    }
}

// A pad field at a code its list does not name shows as "Unknown"; the code is said once.
void TCSSConfigStatusMetric::sayPadCodeNotNamed(int field, uint32_t raw, uint32_t value) {
    const std::string& (*name)(uint32_t) = field == kPadMode          ? &padModeName
                                           : field == kPadResetConfig ? &padResetName
                                                                      : nullptr;
    if (raw == 0 || name == nullptr || &name(value) != &name(~0u)) {
        return;
    }
    static const std::string kFields[2] = {"PadMode", "PadResetConfig"};
    m_codesNotNamed.say(16 + static_cast<uint64_t>(field), value, kFields[field == kPadMode ? 0 : 1], "list",
                        "it is shown as Unknown", [name] {
                            std::string text;
                            for (uint32_t code = 0; &name(code) != &name(~0u); ++code) {
                                text += (text.empty() ? "" : ",") + std::to_string(code) + "=" + name(code);
                            }
                            return text;
                        });
}

bool TCSSConfigStatusMetric::processInterrupt(uint64_t tsc, const std::vector<uint32_t>& values,
                                              const std::vector<bool>& changed) {
    if (m_metrics[11] == nullptr || m_interruptElement == nullptr) {
        warnSkipped(6);
        return true;
    }
    for (std::size_t j = 0; j < values.size(); ++j) {
        if (!changed[j]) {
            continue;
        }
        const uint32_t v = values[j];
        const pwr::DataDescriptor* descriptor = nullptr;
        const auto cached = m_interruptDescriptors.find(v);
        if (cached != m_interruptDescriptors.end()) {
            descriptor = cached->second;
        } else {
            std::vector<std::pair<const pwr::Attribute*, std::string>> attributes;
            for (const auto& [field, attribute] : m_interruptAttributes) {
                const uint32_t x = firmwareField(kInterruptB11, field, v);
                attributes.emplace_back(attribute, padFieldText(field, v, x));
                sayPadCodeNotNamed(field, v, x);
            }
            descriptor = eventDescriptor(m_interruptDescriptors, v, attributes);
        }
        if (m_interruptElement->setValue(*descriptor) != 0) {
            return refused(kW1, tsc);
        }
        if (m_metrics[11]->setData(tsc, *m_interruptElement, 0) != 0) {
            return refused(kW3, tsc);
        }
    }
    return true;
}

bool TCSSConfigStatusMetric::processPmStatus(uint64_t tsc, const std::vector<uint32_t>& values) {
    if (m_pmMetric == nullptr || m_pmElement == nullptr) {
        warnSkipped(7);
        return true;
    }
    for (const uint32_t v : values) {
        if (v == kTcssUnreadWord) {
            continue;
        }
        const uint32_t state = firmwareField(kIomPmStatus, kPmState, v);
        const auto found = m_pmDescriptors.find(state);
        if (found == m_pmDescriptors.end()) {
            // A state the map does not name is no reading of the PM state: its time is not
            // measured, and the code is said once.
            PW_DEBUG("DEBUG: Received unknown value %u for TCSS Cfg Status TCSS_PM_STATUS \n", state);
            m_codesNotNamed.say(0, state, "PM-STATE", "map", "its time is not measured (Unknown)",
                                [this] { return pwr::namedCodes(m_nameMaps[kIomPmStatus]); });
            leaveOutPmStatus(tsc);
            continue;
        }
        m_pmEntity->addAttributeValue(m_rawValueAttributes[kIomPmStatus], rawText(v));
        m_pmElement->setEntity(m_pmEntity);
        const pwr::DataDescriptor* descriptor = found->second;
        if (descriptor == nullptr || m_pmElement->setValue(*descriptor) != 0) {
            return refused(kW1, tsc);
        }
        if (m_pmMetric->setData(tsc, *m_pmElement, 0) != 0) {
            return refused(kW3, tsc);
        }
    }
    return true;
}

bool TCSSConfigStatusMetric::processPortStatus(uint64_t tsc, const std::vector<uint32_t>& values,
                                               const std::vector<bool>& changed) {
    const auto statusBits = m_portValueNames.find(0);
    const std::size_t bits = statusBits != m_portValueNames.end() ? statusBits->second.size() : 0;
    for (std::size_t j = 0; j < values.size(); ++j) {
        const uint32_t v = values[j];
        if (v == kTcssUnreadWord) {
            continue;
        }
        if (j >= m_portEntities.size() || m_metrics[kPortFieldCount - 1] == nullptr) {
            if (changed[j]) {
                warnSkipped(10);
            }
            continue;
        }
        const pwr::EntityHandle* port = m_portEntities[j];
        if (changed[j]) {
            for (const std::unique_ptr<TotalObservedAccumulator>& accumulator : m_ownedAccumulators) {
                accumulator->observe(port, tsc);
            }
        }
        const_cast<pwr::EntityHandle*>(port)->addAttributeValue(m_rawValueAttributes[kIomPortStatus], rawText(v));
        for (const PortDecode& decode : m_portDecode) {
            pwr::Metric& metric = *decode.metric;
            const int field = decode.field;
            if (field >= 1) {
                const uint32_t x = extractField(v, decode.startBit, decode.mask);
                PW_DEBUG("DEBUG: cmd  value %u for TCSS Cfg Status PORT_STS_TYPE %d\n", x, field);
                pwr::DataElement& element = *(*decode.elements)[j];
                element.setEntity(port);
                const pwr::DataDescriptor* descriptor = nullptr;
                if (x < decode.byValue.size()) {
                    descriptor = decode.byValue[x];
                } else {
                    const auto found = m_portDescriptors[field].find(x);
                    descriptor = found != m_portDescriptors[field].end() ? found->second : nullptr;
                }
                if (descriptor == nullptr) {
                    // Counted as "Unknown", the field's own row for a value without a name; the
                    // code is said once.
                    PW_DEBUG("DEBUG: Received unknown value %u for TCSS Cfg Status PORT_STS_TYPE %d\n", x, field);
                    m_codesNotNamed.say(1 + static_cast<uint64_t>(field), x,
                                        metric.getName(), "list", "it is counted as Unknown",
                                        [&decode] { return pwr::namedCodes(*decode.names); });
                    descriptor = m_unknownDescriptor;
                }
                if (element.setValue(*descriptor) != 0) {
                    return refused(kW1, tsc);
                }
                if (metric.setData(tsc, element, 0) != 0) {
                    return refused(kW3, tsc);
                }
                continue;
            }
            const NamedValues& names = *decode.names;
            for (std::size_t b = 0; b < bits; ++b) {
                const uint32_t position = static_cast<uint32_t>(names[b].second);
                const bool set = extractField(v, position, decode.mask) != 0;
                pwr::DataElement& element = *(*decode.elements)[j * bits + b];
                element.setEntity(port);
                if (element.setValue(*(set ? m_inStateDescriptor : m_notInStateDescriptor)) != 0) {
                    return refused(kW1, tsc);
                }
                if (metric.setData(tsc, element, 0) != 0) {
                    return refused(kW3, tsc);
                }
            }
        }
    }
    return true;
}

const pwr::Data& TCSSConfigStatusMetric::rawText(uint32_t raw) {
    constexpr std::size_t kMostTexts = 4096;
    const auto found = m_rawTexts.find(raw);
    if (found != m_rawTexts.end()) {
        return found->second;
    }
    if (m_rawTexts.size() >= kMostTexts) {
        m_rawTexts.clear();
    }
    return m_rawTexts.emplace(raw, pwr::Data(hexText(raw))).first->second;
}

bool TCSSConfigStatusMetric::processCommands(uint64_t tsc, const std::vector<uint32_t>& values,
                                             const std::vector<bool>& changed, std::vector<uint32_t>& previous,
                                             std::vector<bool>& awaiting) {
    for (std::size_t p = 0; p < values.size(); ++p) {
        if (changed[p]) {
            pwr::Metric* metric = p < 2 ? m_metrics[9 + p].get() : nullptr;
            if (metric == nullptr || m_commandElements[p] == nullptr) {
                warnSkipped(15);
            } else {
                const uint32_t v = values[p];
                const pwr::DataDescriptor* descriptor = nullptr;
                const auto cached = m_commandDescriptors[p].find(v);
                if (cached != m_commandDescriptors[p].end()) {
                    descriptor = cached->second;
                } else {
                    CommandFields fields;
                    decodeCommandValue(m_commandRegisters[static_cast<uint32_t>(p)].kind, v, fields);
                    std::vector<std::pair<const pwr::Attribute*, std::string>> attributes;
                    for (int k = 0; k < kCommandFieldCount; ++k) {
                        attributes.emplace_back(m_commandAttributes[2 * k + p], fields.texts[k]);
                    }
                    descriptor = eventDescriptor(m_commandDescriptors[p], v, attributes);
                }
                if (m_commandElements[p]->setValue(*descriptor) != 0) {
                    return refused(kW1, tsc);
                }
                if (metric->setData(tsc, *m_commandElements[p], 0) != 0) {
                    return refused(kW4, tsc);
                }
            }
        }
        keepReading(values[p], previous[p], awaiting[p]);
    }
    return true;
}
