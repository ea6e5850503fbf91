#include "plugins/platform/pmc/cpu_pkgc_dbg.h"

#include <cstring>

#include "config/config_value.h"
#include "framework/driver_interface.h"
#include "framework/metric_enabled_requirement.h"
#include "framework/plugin_capability.h"
#include "framework/plugin_environment.h"
#include "framework/system_metadata.h"
#include "framework/pmt_helpers.h"
#include "framework/set_up_reading.h"
#include "metrics/data_element.h"
#include "metrics/metric.h"
#include "runtime/counter_width.h"
#include "runtime/data_handle.h"
#include "runtime/descriptions.h"
#include "runtime/logging.h"
#include "runtime/pw_utils.h"
#include "runtime/quantity.h"
#include "runtime/tokenizer.h"

namespace {

const std::string kFeature = "cpu-pkgc-dbg";
constexpr const char* kLogTag = "cpu-pkgc-dbg";
// The feature's configuration prefix, which the configuration check's table of kinds names.
const std::string kConfigPrefix = "CPU-PKGC-DBG";

uint16_t readU16(const std::string& text) { return pwr::stringToNumber<uint16_t>(text); }

}  // namespace

// The abbreviation of the counter at a payload position, for the sample log; empty for none.
const char* CPUPkgCDbg::Impl::abbreviationAt(const Message& message, std::size_t position) {
    for (const auto& [id, info] : message.counters) {
        if (info.position == position) {
            return info.abbreviation.c_str();
        }
    }
    return "";
}

CPUPkgCDbg::CPUPkgCDbg() : SingleCapabilityPlugin(kCPUPkgCDbgUuid, "CPUPkgCDbg") {
    auto capability = std::make_unique<pwr::MetricPluginCapability>(
        kFeature, "Blocking and wake reasons for Package C-state entry and exit", kConfigPrefix, 0);
    capability->addPluginRequirement(new pwr::MetricEnabledRequirement());
    for (const char* group : {"cpu-hw", "cpu", "sys"}) {
        capability->addGroupName(group);
    }
    addCapability(capability.release());
}

std::unique_ptr<SingleCapabilityImpl> CPUPkgCDbg::makeImpl(int pluginSid) { return std::make_unique<Impl>(pluginSid); }

CPUPkgCDbg::Impl::~Impl() {
    for (const auto& table : m_tables) {
        delete table->container;
        delete table->element;
    }
}

int CPUPkgCDbg::Impl::processMetadata(const pwr::Metadata* metadata) {
    if (metadata->getType() == pwr::Metadata::METRIC_METADATA) {
        return readConstants(static_cast<const pwr::MetricMetadata&>(*metadata));
    }
    if (metadata->getType() == pwr::Metadata::MSG_METADATA) {
        return readCounters(static_cast<const pwr::MsgMetadata&>(*metadata));
    }
    return 0;
}

int CPUPkgCDbg::Impl::readConstants(const pwr::MetricMetadata& metadata) {
    for (const auto& [key, value] : metadata.getValues()) {
        const pwr::Tokenizer tokens(key, "_");
        if (tokens.get_all_tokens().size() != 3) {
            PW_WARNING("WARNING: Invalid cpu-pkgc-dbg metric plugin constant name (%s) received.", key.c_str());
            return 1;
        }
        const pwr::Tokenizer parts(tokens.get_all_tokens()[1], ":");
        const std::vector<std::string>& p = parts.get_all_tokens();
        // A value is checked as the configuration check checks its key (a number against the 16
        // bits it is read into, a mask of no bits, which would make every count 0, refused): the
        // feature is not decoded from a value the collection would not have taken.
        const std::string& tag = tokens.get_all_tokens()[1];
        const std::string& name = tokens.get_all_tokens()[2];
        if (!pwr::readStoredConstant(key, value, pwr::configValueKindOf(kConfigPrefix, tag, name), storedValueFault(),
                                     pwr::configValueMaximumOf(kConfigPrefix, tag, name))) {
            return 0;
        }
        if (p.size() == 2 && p[0] == "MASK") {
            m_masks[p[1]] = readU16(value);
        } else if (p.size() == 3 && p[0] == "DESCRIPTION") {
            m_descriptions[p[1]][readU16(p[2])] = value;
        } else if (p.size() == 3 && p[0] == "TABLE") {
            const pwr::Tokenizer items(value, ",");
            for (const std::string& item : items.get_all_tokens()) {
                m_tableSpecs[p[1]][p[2]].counterIds.push_back(readU16(item));
            }
        } else if (p.size() == 3 && p[0] == "TABLE-HIDE-ZERO-ENTRY") {
            m_tableSpecs[p[1]][p[2]].hideZero = readU16(value) == 1;
        }
    }
    return 0;
}

int CPUPkgCDbg::Impl::readCounters(const pwr::MsgMetadata& metadata) {
    Message& message = m_messages[metadata.getMsgID()];
    message.name = metadata.getMsgName();
    uint16_t position = 0;
    for (const pwr::OperationMetadata* operation : metadata.getMetaValues()) {
        const std::string name = operation != nullptr ? operation->getName() : std::string();
        const pwr::Tokenizer tokens(name, "_");
        if (tokens.get_all_tokens().size() != 3) {
            PW_WARNING("WARNING: Invalid cpu-pkgc-dbg metric plugin message name (%s) received.", name.c_str());
            return 1;
        }
        const pwr::Tokenizer parts(tokens.get_all_tokens()[1], ":");
        if (parts.get_all_tokens().size() != 3) {
            PW_WARNING("WARNING: Invalid cpu-pkgc-dbg metric plugin counter name (%s) received.",
                       tokens.get_all_tokens()[1].c_str());
            return 1;
        }
        const uint16_t id = readU16(parts.get_all_tokens()[1]);
        const auto& descriptions = m_descriptions[message.name];
        const auto description = descriptions.find(id);
        message.counters[id] = CounterInfo{position, parts.get_all_tokens()[2],
                                           description == descriptions.end() ? std::string() : description->second};
        ++position;
    }
    return 0;
}

const pwr::DataDescriptor* CPUPkgCDbg::Impl::makeDescriptor(uint16_t counterId, const CounterInfo* info) {
    pwr::DataDescriptorBuilder builder(info->abbreviation, "");
    builder.addAttributeValue(m_counterIdAttribute, pwr::Data(uint64_t{counterId}));
    builder.addAttributeValue(m_descriptionAttribute, pwr::Data(info->description));
    return pwr::DataDescriptor::create(builder);
}

int CPUPkgCDbg::Impl::initReports(WriterStream*, const pwr::SystemMetadata& system) {
    if (!m_tables.empty()) {
        return 0;
    }
    // With a rate, so that the tables give each reason's average rate beside its total.
    const pwr::Quantity* perSecond =
        pwr::Quantity::create(pwr::QuantityType::Rate, "Occurrence Rate", "Reason Count/sec", nullptr, 1.0);
    const pwr::Quantity* occurrence =
        pwr::Quantity::create(pwr::QuantityType::Count, "Occurrence", "Reason Count", perSecond, 1.0);
    m_entity = pwr::EntityHandle::create("", "", pwr::EntityHandle::getSystemHandle());
    m_counterIdAttribute = pwr::Attribute::create("Counter ID", nullptr, pwr::AttributeType::Custom);
    m_descriptionAttribute = pwr::Attribute::create("Description", nullptr, pwr::AttributeType::Custom);
    pwr::FieldDescription abbreviation("Abbreviation", "");
    abbreviation.addAttribute(m_counterIdAttribute);
    abbreviation.addAttribute(m_descriptionAttribute);
    for (const auto& [messageName, specs] : m_tableSpecs) {
        Message* owner = nullptr;
        for (auto& [id, message] : m_messages) {
            if (message.name == messageName) {
                owner = owner == nullptr ? &message : owner;
            }
        }
        for (const auto& [tableName, spec] : specs) {
            auto table = std::make_unique<Table>();
            table->name = tableName;
            table->hideZero = spec.hideZero;
            table->container = new pwr::Metric("CPU PkgC Dbg (" + tableName + ")", pwr::Metric::SampledDelta,
                                               pwr::getMetricTag(tableName) + "-DELTA",
                                               pwr::getUpperCaseString(kFeature), system, occurrence);
            table->element = new pwr::DataElement(m_entity, nullptr);
            std::vector<pwr::Metric::EntityDescCombo> combinations;
            for (const uint16_t id : spec.counterIds) {
                const CounterInfo* info = nullptr;
                if (owner != nullptr && owner->counters.count(id) != 0) {
                    info = &owner->counters.at(id);
                }
                if (info == nullptr) {
                    // An id that no operation names has no counter: left out, not invented.
                    PW_WARNING("WARNING: cpu-pkgc-dbg table %s lists counter %u, which no operation of message %s "
                               "reads; it is left out.\n",
                               tableName.c_str(), static_cast<unsigned>(id), messageName.c_str());
                    continue;
                }
                Row row{id, info->position, nullptr};
                if (!spec.hideZero) {
                    row.descriptor = makeDescriptor(id, info);
                    combinations.push_back({m_entity, row.descriptor});
                }
                table->rows.push_back(row);
            }
            if (!spec.hideZero && table->container->setEntityDescriptorCombinations(combinations) != 0) {
                PW_WARNING("WARNING: cpu-pkgc-dbg metric plugin couldn't set Entity<->Descriptor combinations!\n");
                m_tables.push_back(std::move(table));
                return -1;
            }
            if (table->container->setDescriptorGroupInfo(abbreviation) != 0) {
                PW_WARNING("WARNING: cpu-pkgc-dbg metric plugin couldn't set descriptor group info!\n");
                m_tables.push_back(std::move(table));
                return -1;
            }
            for (auto& [id, message] : m_messages) {
                if (message.name == messageName) {
                    message.tables.push_back(table.get());
                }
            }
            m_tables.push_back(std::move(table));
        }
    }
    return 0;
}

int CPUPkgCDbg::Impl::feedRow(const Message& message, const pwr::HeldCounterSamples::Row& row) {
    for (Table* table : message.tables) {
        if ((row.resume ? rebase(*table, message, row.timestamp()) : feed(*table, message, row)) != 0) {
            return 1;
        }
    }
    return 0;
}

int CPUPkgCDbg::Impl::feed(Table& table, const Message& message, const pwr::HeldCounterSamples::Row& row) {
    const uint64_t t = row.timestamp();
    for (Row& tableRow : table.rows) {
        if (static_cast<std::size_t>(tableRow.position) >= message.previous.size()) {
            continue;  // two operations named one counter: the payload holds fewer values
        }
        // A counter that read all ones now or in the sample before, or was reset, measured
        // nothing here: the interval is not measured for its row, which counts on from this
        // sample.
        if (row.slot(static_cast<std::size_t>(tableRow.position)) != pwr::HeldSampleFeeds::kFeed) {
            if (tableRow.fed) {
                table.element->setDescriptor(tableRow.descriptor);
                table.container->setBaseline(t, *table.element);
            }
            continue;
        }
        const uint64_t increase = row.value(static_cast<std::size_t>(tableRow.position));
        if (table.hideZero) {
            if (increase == 0) {
                continue;
            }
            if (tableRow.descriptor == nullptr) {
                tableRow.descriptor = makeDescriptor(tableRow.counterId, &message.counters.at(tableRow.counterId));
            }
        }
        table.element->setDescriptor(tableRow.descriptor);
        if (table.element->setValue(increase) != 0) {
            PW_WARNING("WARNING: cpu-pkgc-dbg metric plugin couldn't set value for Data Element at TSC %llu!\n",
                       static_cast<unsigned long long>(t));
            return 1;
        }
        if (table.container->setData(t, *table.element, row.duration()) != 0) {
            PW_WARNING("WARNING: cpu-pkgc-dbg metric plugin couldn't set data at TSC %llu!\n",
                       static_cast<unsigned long long>(t));
            return 1;
        }
        tableRow.fed = true;
    }
    return 0;
}

int CPUPkgCDbg::Impl::process(const pwr::SystemMetadata& system, const pv_driver_msg* message) {
    if (message == nullptr) {
        return 0;
    }
    const uint64_t t = message->tsc;
    const uint8_t reason = pendingReset().take(t);
    const bool ordinary = reason != 0 && reason != 1 && reason != 2;
    const auto found = m_messages.find(message->msg_id);
    const std::size_t count = message->payload != nullptr ? message->payload_len / 4 : 0;
    if (found == m_messages.end() || count != found->second.counters.size()) {
        PW_WARNING("WARNING: Number of Data in the sample doesn't match with he number of counters expected.");
        if (found != m_messages.end()) {
            PW_DEBUG("DEBUG:  inputMsg->payload_len / 4 = %d, m_counterInfo[%d].size()=%d", static_cast<int>(count),
                     static_cast<int>(message->msg_id), static_cast<int>(found->second.counters.size()));
            for (const auto& [id, info] : found->second.counters) {
                PW_DEBUG("DEBUG: \tid=%d, name=%s", static_cast<int>(id), info.abbreviation.c_str());
            }
        }
        return 1;
    }
    Message& state = found->second;
    const int messageId = message->msg_id;
    const auto feedRow = [this, &state](const pwr::HeldCounterSamples::Row& row) { return this->feedRow(state, row); };
    // A counter held at all ones longer than the samples may wait was no reading.
    const auto unreadHeld = [this, &state, messageId](std::size_t j) { noReading(state, messageId, j); };
    const auto mask = m_masks.find(state.name);
    const uint32_t bits = mask == m_masks.end() ? 0xFFFFFFFFu : mask->second;
    // The first sample, or the first since the message was described again with another
    // number of counters, is the baseline.
    const bool first = state.previous.empty() || state.previous.size() != count;
    if (first) {
        if (state.samples.giveUp(feedRow, unreadHeld) != 0) {
            return 1;
        }
        state.previous.assign(count, 0);
        state.read.assign(count, 0);
        state.samples.setComponents(count);
    }
    // A value of 0xFFFF marks the sample invalid: nothing of it is taken, not even as a
    // baseline, so the next sample measures from the last valid one. A counter whose word
    // reads all ones gave no reading, unless it was the counter's top: its next reading tells
    // (runtime/held_counter_samples.h). A counter that gave no reading alone is left out.
    for (std::size_t j = 0; j < count; ++j) {
        uint32_t value;
        std::memcpy(&value, message->payload + j * 4, 4);
        if (!pwr::readsAllOnes(value) && (value & bits) == 0xFFFF) {
            return 0;
        }
    }
    // The increases of an ordinary sample's interval are fed; the sample at a resume is the
    // new baseline: the next interval counts from it, and the containers take it as theirs,
    // the time since the last sample before the sleep not measured.
    using Kind = pwr::HeldCounterSamples::Kind;
    const Kind kind = first || !(ordinary || reason == 0)
                          ? Kind::kNothing
                          : (ordinary ? Kind::kMeasured : Kind::kBaseline);
    const uint64_t base = state.restartBase != 0 ? state.restartBase : state.lastTsc;
    state.samples.begin(t, kind == Kind::kMeasured ? t - base : 0, kind);
    for (std::size_t j = 0; j < count; ++j) {
        uint32_t value;
        std::memcpy(&value, message->payload + j * 4, 4);
        const bool allOnes = pwr::readsAllOnes(value);
        value &= bits;
        using Reading = pwr::CounterThroughTop::Reading;
        const Reading reading =
            state.samples.take(j, allOnes, value, state.previous[j], !first && state.read[j] != 0, bits);
        if (reading == Reading::kHeld) {
            // At its top or not read: nothing counted yet; a next reading that continues it
            // counts from the last value read.
            continue;
        }
        if (reading == Reading::kUnread || reading == Reading::kAfterUnread) {
            // Its increase up to here and from here to its next reading are not measured; a
            // value after an all ones not continued is only its new baseline.
            noReading(state, message->msg_id, j);
            if (reading == Reading::kAfterUnread) {
                state.previous[j] = value;
                state.read[j] = 1;
            }
            continue;
        }
        PW_LOG_TAG(PW_LOG_LEVEL_INFO, kLogTag, "INFO: Got %s Sample for %s at ts=%llu, size = %d, data = %u\n",
                   state.name.c_str(), abbreviationAt(state, j), static_cast<unsigned long long>(t),
                   static_cast<int>(message->payload_len), value);
        const uint32_t previous = state.previous[j];
        const pwr::CounterWidth width(pwr::CounterWidth::widthOfMask(bits), 0.0);
        if (reading == Reading::kValue && kind == Kind::kMeasured && state.read[j] != 0 &&
            width.stepsBackReset(value, previous, t - base)) {
            // A step back that no wrap explains: the counter was reset. Its interval is not
            // measured, and this reading is its new baseline.
            m_outrun.sayReset(
                static_cast<uint64_t>(static_cast<uint32_t>(messageId)) << 16 | j,
                [&] { return std::string("counter ") + abbreviationAt(state, j); }, previous, value, t - base,
                static_cast<double>(system.pvaClockFreqMHz) * 1000.0);
            state.samples.rebase(j);
            state.previous[j] = value;
            continue;
        }
        uint64_t increase = value >= previous ? value - previous : bits + 1u + value - previous;
        if (reading == Reading::kAcrossTop) {
            // Its climb to the top went to the sample that first read all ones.
            increase = pwr::HeldCounterSamples::fromTop(value, bits);
        }
        if (state.read[j] != 0) {
            state.samples.give(j, static_cast<uint32_t>(increase));
        }
        state.previous[j] = value;
        state.read[j] = 1;
    }
    if (state.samples.end(feedRow, unreadHeld) != 0) {
        return 1;
    }
    if (kind != Kind::kNothing) {
        state.restartBase = 0;
    }
    if (ordinary || kind == Kind::kBaseline) {
        state.lastTsc = t;
    }
    return 0;
}

int CPUPkgCDbg::Impl::rebase(Table& table, const Message& message, uint64_t t) {
    for (Row& row : table.rows) {
        if (static_cast<std::size_t>(row.position) >= message.previous.size() || row.descriptor == nullptr) {
            continue;  // a row never fed has no interval to end
        }
        table.element->setDescriptor(row.descriptor);
        if (table.container->setBaseline(t, *table.element) != 0) {
            PW_WARNING("WARNING: cpu-pkgc-dbg metric plugin couldn't set a baseline at TSC %llu!\n",
                       static_cast<unsigned long long>(t));
            return 1;
        }
    }
    return 0;
}

void CPUPkgCDbg::Impl::noReading(Message& state, int messageId, std::size_t position) {
    state.read[position] = 0;
    const uint64_t key = static_cast<uint64_t>(static_cast<uint32_t>(messageId)) << 16 | position;
    if (m_unread.said(key)) {
        return;
    }
    m_unread.say(key, [&] { return std::string("counter ") + abbreviationAt(state, position); });
    for (Table* table : state.tables) {
        for (Row& row : table->rows) {
            row.noReading = row.noReading || row.position == static_cast<int>(position);
        }
    }
}

int CPUPkgCDbg::Impl::finalizeReports() {
    // A counter still at all ones when the run ends was never continued: no reading; the samples
    // that waited for it are given.
    for (auto& [id, state] : m_messages) {
        Message& message = state;
        const int messageId = id;
        state.samples.finish(
            [this, &message](const pwr::HeldCounterSamples::Row& row) { return feedRow(message, row); },
            [this, &message, messageId](std::size_t j) { noReading(message, messageId, j); },
            [&message](std::size_t j, uint64_t latest) {
                // Its time since its last value, up to the last sample, was not measured.
                for (Table* table : message.tables) {
                    for (const Row& row : table->rows) {
                        if (row.position == static_cast<int>(j) && row.descriptor != nullptr) {
                            table->element->setDescriptor(row.descriptor);
                            table->container->setNotMeasured(latest, *table->element);
                        }
                    }
                }
            });
    }
    for (const auto& table : m_tables) {
        // A counter that never gave a reading is left out, not shown as no events.
        std::vector<pwr::Metric::EntityDescCombo> kept;
        bool leftOut = false;
        for (const Row& row : table->rows) {
            if (row.noReading && !row.fed) {
                leftOut = true;
            } else if (row.descriptor != nullptr) {
                kept.push_back({m_entity, row.descriptor});
            }
        }
        if (leftOut && !table->hideZero) {
            table->container->setEntityDescriptorCombinations(kept);
        }
        if (table->container->finalizeUnlessEmpty() != 0) {
            PW_WARNING("WARNING: cpu-pkgc-dbg metric plugin couldn't finalize %s table!\n", table->name.c_str());
        }
        PW_DEBUG("DEBUG: %s table finalized\n", table->name.c_str());
    }
    return 0;
}
