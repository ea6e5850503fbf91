/*
 * Passes each plug-in slot on to an Impl that is replaced at the start of a run. processMetadata()
 * gathers message ids, the energy unit and the power limits; initReports() builds the containers
 * and the limits table from them; process() turns counter readings into energy against a baseline
 * kept per message; finalizeReports() closes the containers. The calls must come in that order,
 * because process() rejects samples while their container does not exist. A message's position in
 * its sorted table selects the topology node, so the node order used here has to match the order
 * in which collection numbered the messages.
 */
#include "plugins/core/power/power.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

#include "config/config_limits.h"
#include "framework/driver_interface.h"
#include "framework/metric_enabled_requirement.h"
#include "framework/plugin_capability.h"
#include "framework/pmt_helpers.h"
#include "framework/set_up_reading.h"
#include "framework/system_metadata.h"
#include "framework/top_tree.h"
#include "metrics/data_element.h"
#include "metrics/metric.h"
#include "plugins/core/core_log_tags.h"
#include "plugins/core/instance_check.h"
#include "plugins/core/power/power_impl.h"
#include "runtime/logging.h"
#include "runtime/pw_utils.h"
#include "runtime/table_message.h"

namespace {

constexpr const char* kPowerUUID = "d0c4dc5c-32ca-484b-a99f-c13d8229fe2a";
const std::string kPackageFeature = "pkg-pwr";
const std::string kDramFeature = "dram-pwr";

// The metric id given here is the one that comes back in the message metadata and in each sample,
// where 0 selects the package path and 1 the DRAM path. The ids in the constructor,
// processMetadata(), process() and buildMessages() therefore have to change together.
pwr::MetricPluginCapability* newCapability(const std::string& name, const char* description,
                                           const char* prefix, uint8_t metricId) {
    auto* capability = new pwr::MetricPluginCapability(name, description, prefix, metricId, "power");
    capability->addGroupName("sys");
    return capability;
}


// Watts of a power-limit field, truncated to two decimals: one unit is 1/2^unit watt.
double limitWatts(uint64_t limit, uint64_t unit) {
    // Scaling by 100 before the floor keeps two decimals without rounding up: a limit of 1001 with
    // unit 3 gives 1001 / 8 = 125.125, then floor(12512.5) / 100 = 125.12 W.
    return std::floor(static_cast<double>(limit) / std::ldexp(1.0, static_cast<int>(unit)) * 100.0) / 100.0;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// The plug-in's slots

Power::Power() : MetricPlugin(kPowerUUID) {
    // process() has to see counter words that read all ones, since it marks their time as not
    // measured instead of passing on an energy.
    setTakesUnreadWords();
    m_impl = new Impl(*this);
    PW_INFO("INFO: Object Created\n");
    auto* package = newCapability(kPackageFeature, "Package power statistics", "PKG-PWR", 0);
    package->addPluginRequirement(new pwr::MetricEnabledRequirement());
    addCapability(package);
    addCapability(newCapability(kDramFeature, "DRAM power statistics", "DRAM-PWR", 1));
    // The limits and their unit feed the limits table alone: the power is collected without.
    for (const char* value : {"PL1-LIMIT-VAL", "PL2-LIMIT-VAL", "POWER-UNIT-VAL"}) {
        setOptionalSetUpValue(kPackageFeature, value, "the Package Limits Summary table");
    }
}

Power::~Power() {
    delete m_impl;
}

void Power::beginRun_i(pwr::RunPhase) {
    // Everything gathered so far goes with the old object, message tables and energy unit
    // included, so the run's metadata has to be handed in after this point.
    delete m_impl;
    m_impl = new Impl(*this);
}

// Leaves the baselines in the message tables alone, so the next delta still runs from the reading
// before the reset.
Plugin::ResetReturnCode Power::reset(ResetReason, uint64_t, const pwr::SystemMetadata&) {
    if (!instanceOrWarn(m_impl, "Power::reset")) {
        return 2;
    }
    // The message is kept: the container takes a sample whose interval holds a sleep as only
    // a new baseline, whatever energy it carries.
    return 0;
}

// The feature name is ignored: the keys among the options decide whether package messages, DRAM
// messages or both are built.
int Power::initializeCollection(std::vector<pwr::InputMsg*>& messages, std::vector<pwr::Metadata*>& metadata,
                                const std::string&, const pwr::OptionPairs& options,
                                const pwr::SystemMetadata& system) {
    if (!instanceOrWarn(m_impl, "Power::initializeCollection")) {
        return 1;
    }
    return m_impl->initializeCollection(messages, metadata, options, system);
}

int Power::processMetadata(const pwr::Metadata* metadata) {
    if (!instanceOrWarn(m_impl, "Power::processMetadata")) {
        return 1;
    }
    return m_impl->processMetadata(metadata);
}

int Power::initReports(WriterStream*, const pwr::SystemMetadata& system) {
    if (!instanceOrWarn(m_impl, "Power::initReports")) {
        return 1;
    }
    return m_impl->initReports(system);
}

int Power::finalizeReports() {
    if (!instanceOrWarn(m_impl, "Power::finalizeReports")) {
        return 1;
    }
    return m_impl->finalizeReports();
}

int Power::process(const pwr::SystemMetadata&, const pv_driver_msg* message) {
    if (!instanceOrWarn(m_impl, "Power::process")) {
        return 1;
    }
    return m_impl->process(message);
}

// ---------------------------------------------------------------------------------------
// Post-processing

Power::Impl::~Impl() {
    // The Impl owns all three. Each stays null until initReports() finds a reason to create it,
    // and deleting null does nothing.
    delete m_packageSample;
    delete m_dramSample;
    delete m_limitsTable;
}

// Keeps the table sorted by message id without duplicates, because an entry's index is also the
// index of its data element. Ids arriving as 0, 2, 1 end up as 0, 1, 2, so id 2 uses element 2. A
// repeated id is ignored, which keeps the baseline the entry may already hold. An insertion shifts
// later entries, so the table must be complete before samples are processed.
void Power::Impl::addEntry(MessageTable& table, int32_t messageId) {
    const auto at =
        std::lower_bound(table.begin(), table.end(), messageId,
                         [](const MessageEntry& entry, int32_t id) { return entry.messageId < id; });
    if (at != table.end() && at->messageId == messageId) {
        return;
    }
    // The entry starts without a baseline, and the zero in its first-reading timestamp means that
    // no first reading is waiting to be used.
    table.insert(at, MessageEntry{messageId, false, 0, 0, 0});
}

// The pointer refers into the vector and is valid only until the next addEntry() on the same
// table. An id without metadata gives null.
Power::Impl::MessageEntry* Power::Impl::findEntry(MessageTable& table, int32_t messageId) {
    const auto at =
        std::lower_bound(table.begin(), table.end(), messageId,
                         [](const MessageEntry& entry, int32_t id) { return entry.messageId < id; });
    return at != table.end() && at->messageId == messageId ? &*at : nullptr;
}

int Power::Impl::processMetadata(const pwr::Metadata* metadata) {
    if (metadata == nullptr) {
        return 0;
    }
    // Message metadata only records that a feature was collected and under which ids. The flags
    // later tell initReports() which containers to create.
    if (metadata->getType() == pwr::Metadata::MSG_METADATA) {
        const auto* message = static_cast<const pwr::MsgMetadata*>(metadata);
        switch (message->getMetricID()) {
            case 0:
                PW_LOG_TAG(PW_LOG_LEVEL_INFO, kPowerLogTag, "INFO: PKG-PWR message found\n");
                m_messageFlags |= kPackageFlag;
                addEntry(m_packageMessages, message->getMsgID());
                return 0;
            case 1:
                m_messageFlags |= kDramFlag;
                addEntry(m_dramMessages, message->getMsgID());
                return 0;
            default:
                PW_WARNING("WARNING: Invalid msg metric ID %d received in %s\n", message->getMetricID(),
                           "Power::Impl::processMetadata");
                return 1;
        }
    }
    if (metadata->getType() != pwr::Metadata::METRIC_METADATA) {
        return 0;
    }
    // Keys are matched by containment, and this matters: collection writes "PL1-LIMIT-VALUE" and
    // "PL2-LIMIT-VALUE", which the shorter texts below still find. Unknown keys are skipped
    // without an error.
    for (const auto& [key, value] : static_cast<const pwr::MetricMetadata*>(metadata)->getValues()) {
        if (pwr::StringOps::contains(key, "PKG-PWR_PKG-EU") || pwr::StringOps::contains(key, "DRAM-PWR_DRAM-EU")) {
            // Both features store into the same energy unit, so when both are present the one read
            // last applies to package and DRAM alike.
            readStoredEnergyUnit(key, value);
        } else if (pwr::StringOps::contains(key, "PL1-LIMIT-VAL")) {
            // PL1 alone marks the limits as present, because collection writes both limits and
            // their unit in one record, and only after all three passed its checks.
            m_limitsPresent = true;
            readStoredField(key, value, m_pl1Limit);
            PW_LOG_TAG(PW_LOG_LEVEL_INFO, kPowerLogTag, "INFO: pl1-limit from metadata = %llu\n",
                       static_cast<unsigned long long>(m_pl1Limit));
        } else if (pwr::StringOps::contains(key, "PL2-LIMIT-VAL")) {
            readStoredField(key, value, m_pl2Limit);
            PW_LOG_TAG(PW_LOG_LEVEL_INFO, kPowerLogTag, "INFO: pl2-limit from metadata = %llu\n",
                       static_cast<unsigned long long>(m_pl2Limit));
        } else if (pwr::StringOps::contains(key, "POWER-UNIT-VAL")) {
            readStoredField(key, value, m_powerUnit);
            PW_LOG_TAG(PW_LOG_LEVEL_INFO, kPowerLogTag, "INFO: powerUnit from metadata = %llu\n",
                       static_cast<unsigned long long>(m_powerUnit));
        }
    }
    return 0;
}

void Power::Impl::readStoredField(const std::string& key, const std::string& value, uint64_t& field) {
    // With fields of up to 31 bits the largest accepted value is 2^31 - 1 = 2147483647. Anything
    // above it cannot have come from the extraction done at collection.
    constexpr uint64_t kWidestField = (uint64_t{1} << pwr::config_limits::kPackagePowerFieldBits) - 1;
    pwr::readStoredValue(key, value, pwr::SetUpReading::ofText(value).atMost(kWidestField), field,
                         m_limitsUnusable);
}

void Power::Impl::readStoredEnergyUnit(const std::string& key, const std::string& value) {
    // Checked as the collection checked the register: a unit that reads all ones or 0 holds none.
    m_energyUnitStored = true;
    pwr::readStoredValue(key, value,
                         pwr::SetUpReading::ofText(value).allOnesIsNoReading(64).zeroIsNoReading(),
                         m_energyUnit, m_energyUnitUnusable);
}

int Power::Impl::initReports(const pwr::SystemMetadata& system) {
    // MHz times 1000 gives ticks per millisecond: 2400 MHz becomes 2400000. It serves the report
    // of a counter reset, not the energy itself.
    m_ticksPerMs = static_cast<double>(system.pvaClockFreqMHz) * 1000.0;
    // The missing unit is noted only when a feature was collected and no earlier reading problem
    // is recorded, so a more exact reason is not overwritten.
    if ((m_messageFlags & (kPackageFlag | kDramFlag)) != 0 && m_energyUnitUnusable.empty() && !m_energyUnitStored) {
        m_energyUnitUnusable = "the result holds no energy unit";
    }
    // The containers below are still created in this case. process() drops the samples instead, so
    // one message here stands for all of them.
    if (!m_energyUnitUnusable.empty() && !m_energyUnitSaid) {
        m_energyUnitSaid = true;
        PW_ERROR("ERROR: %s: %s; its energy cannot be measured\n",
                 (m_messageFlags & kPackageFlag) != 0 ? kPackageFeature.c_str() : kDramFeature.c_str(),
                 m_energyUnitUnusable.c_str());
    }
    if ((m_messageFlags & kPackageFlag) != 0 && m_packageSample == nullptr) {
        std::vector<const pwr::TNode*> nodes;
        // Dies first, packages only when there are none: the same choice buildMessages() makes for
        // metric 0. If the two differed, a message's position would point to another node's
        // element.
        system.cpuTopology.getAllDies(nodes);
        if (nodes.empty()) {
            system.cpuTopology.getAllPackages(nodes);
        }
        m_packageSample = new PowerSample("Package Power", system, nodes);
    }
    if ((m_messageFlags & kDramFlag) != 0 && m_dramSample == nullptr) {
        std::vector<const pwr::TNode*> nodes;
        // DRAM messages are numbered per package even on processors with dies, so dies are not
        // asked for here.
        system.cpuTopology.getAllPackages(nodes);
        m_dramSample = new PowerSample("DRAM Power", system, nodes);
    }
    // This has to follow the creation of the package container, whose metric receives the table
    // rows. Unusable limits cost only the table and are not reported as a failure, since the
    // energy results do not depend on them.
    if ((m_messageFlags & kPackageFlag) != 0 && m_limitsPresent && m_limitsTable == nullptr) {
        if (!m_limitsUnusable.empty()) {
            PW_ERROR("ERROR: %s: %s; the package limits table is left out\n", kPackageFeature.c_str(),
                     m_limitsUnusable.c_str());
            return 0;
        }
        return buildLimitsTable();
    }
    return 0;
}

int Power::Impl::buildLimitsTable() {
    const double pl1 = limitWatts(m_pl1Limit, m_powerUnit);
    const double pl2 = limitWatts(m_pl2Limit, m_powerUnit);
    PW_LOG_TAG(PW_LOG_LEVEL_INFO, kPowerLogTag, "INFO: Unit adjusted pl1-limit = %f\n", pl1);
    PW_LOG_TAG(PW_LOG_LEVEL_INFO, kPowerLogTag, "INFO: Unit adjusted pl2-limit = %f\n", pl2);
    // A failed allocation is turned into a return value of 1 here instead of an exception.
    m_limitsTable = new (std::nothrow) pwr::TableMessage("Package Limits Summary", nullptr);
    if (m_limitsTable == nullptr) {
        PW_WARNING("WARNING: Unable to allocate space for Package Limits table\n");
        return 1;
    }
    m_limitsTable->addField("Package Power Limits", pwr::DataType::STRING, false);
    m_limitsTable->addField("Power (Watts)", pwr::DataType::STRING, false);
    m_limitsTable->createTable();
    pwr::Metric* metric = m_packageSample->metric();
    metric->addStaticTableRowInfo(m_limitsTable);
    const struct {
        const char* name;
        double watts;
    } rows[] = {{"Package Limit 1", pl1}, {"Package Limit 2", pl2}};
    for (const auto& row : rows) {
        // One table object carries both rows in turn, so each row must be handed to the metric
        // before the next one overwrites the fields.
        m_limitsTable->setFieldValue(0, std::string(row.name));
        m_limitsTable->setFieldValue(1, pwr::toString(row.watts));
        metric->addStaticTableRowInfo(m_limitsTable);
    }
    return 0;
}

int Power::Impl::process(const pv_driver_msg* message) {
    if (message == nullptr) {
        return 0;
    }
    PowerSample* sample = nullptr;
    MessageTable* table = nullptr;
    // The metric has to be settled before the message id is looked up, because collection numbers
    // the messages of each metric from 0 and the same id can exist in both tables.
    if (message->metric_id == 0) {
        sample = m_packageSample;
        table = &m_packageMessages;
    } else if (message->metric_id == 1) {
        sample = m_dramSample;
        table = &m_dramMessages;
    } else {
        PW_WARNING("WARNING: Unknown metric id %u found in power plugin\n",
                   static_cast<unsigned>(message->metric_id));
        return 1;
    }
    // The copy further down reads 8 bytes, so a shorter or absent payload must be turned away
    // before it.
    if (message->payload == nullptr || message->payload_len < sizeof(uint64_t)) {
        PW_WARNING("WARNING: Power sample of msg ID %d has %u payload bytes at TSC %llu, 8 needed; ignored\n",
                   static_cast<int>(message->msg_id), static_cast<unsigned>(message->payload_len),
                   static_cast<unsigned long long>(message->tsc));
        return 1;
    }
    MessageEntry* entry = findEntry(*table, message->msg_id);
    // The distance from the start of the table is the node position. The 0 used for an unknown id
    // never reaches an element's data, as the check below rejects a null entry.
    const std::size_t position = entry != nullptr ? static_cast<std::size_t>(entry - table->data()) : 0;
    pwr::DataElement* element = sample != nullptr ? sample->element(position) : nullptr;
    if (entry == nullptr || element == nullptr) {
        PW_WARNING("WARNING: Invalid msg ID %d received by power plugin\n",
                   static_cast<int>(message->msg_id));
        return 1;
    }
    if (!m_energyUnitUnusable.empty()) {
        return 0;  // no energy can be told from its counts; said once at report set-up
    }
    uint64_t word = 0;
    // Copying the bytes avoids assuming that the payload is aligned for a 64-bit read.
    std::memcpy(&word, message->payload, sizeof(word));
    // A counter that reads all ones (its upper half is reserved, 0 when read) was not read: the
    // sample gives no energy, its time is not measured, and the container takes the next one
    // read as only a new baseline.
    if (pwr::readsAllOnes(word)) {
        m_unread[message->metric_id == 0 ? 0 : 1].say(kUnreadCounter, "energy counter",
                                                        "its samples that read so are left out");
        // A nonzero timestamp means that a first reading is held back and the container has no
        // point from this entry yet. The span is then simply started again. Otherwise the
        // container must be told about the gap.
        if (entry->firstReadingTimestamp != 0) {
            // Nothing handed over since the first reading: the next reading is the first again.
            entry->baselineSet = false;
            entry->firstReadingTimestamp = 0;
        } else {
            sample->metric()->setNotMeasured(message->tsc, element->getEntity());
        }
        return 0;
    }
    // Only the lower 32 bits hold the count, and every later comparison and baseline uses this
    // masked value.
    const uint64_t raw = word & 0xFFFFFFFFu;
    if (!entry->baselineSet) {
        // The entry's first reading: the energy counted before it is unknown, so the reading
        // only sets the baseline and the next sample spans the time since it. Feeding an
        // energy of 0 here would count the time before the first reading as time without
        // energy and pull every average below the rate the counter gives.
        entry->baselineSet = true;
        entry->previousRaw = raw;
        entry->previousTsc = message->tsc;
        entry->firstReadingTimestamp = message->tsc;
        return 0;
    }
    if (kEnergyWidth.isReset(raw, entry->previousRaw, 0)) {
        // A step back no wrap explains: the counter was reset. The energy since the previous
        // reading is not known; this reading is the counter's new baseline.
        m_resets[message->metric_id == 0 ? 0 : 1].sayReset(
            0, [] { return std::string("energy counter"); }, entry->previousRaw, raw,
            message->tsc - entry->previousTsc, m_ticksPerMs);
        // The same distinction as for an unread counter: while a first reading is pending, moving
        // its timestamp is enough. Once energy has been handed over, the container needs a new
        // baseline too, or the unknown energy would count as measured time.
        if (entry->firstReadingTimestamp != 0) {
            // Nothing handed over since the first reading: this one is the first again.
            entry->firstReadingTimestamp = message->tsc;
        } else {
            sample->metric()->setBaseline(message->tsc, *element);
        }
        entry->previousRaw = raw;
        entry->previousTsc = message->tsc;
        return 0;
    }
    // Resets have already returned above, so a reading below the previous one is treated as a wrap
    // here.
    const uint64_t delta = kEnergyWidth.delta(raw, entry->previousRaw);
    // Bits 8 to 12 of the unit register hold the exponent; one count is 1 / 2^esu joule. A
    // register value of 0xA0E03 gives 0x0E = 14.
    const int esu = static_cast<int>((m_energyUnit >> 8) & 0x1F);
    // The factor 1000 turns joules into millijoules. With an exponent of 14, a delta of 16384
    // counts is 16384000 / 16384 = 1000 mJ. The product is formed in 64 bits, where a 32-bit delta
    // times 1000 cannot overflow.
    const double energy = static_cast<double>(delta * 1000) / std::ldexp(1.0, esu);
    PW_LOG_TAG(PW_LOG_LEVEL_INFO, kPowerLogTag,
               "INFO: m_id = %d, pos = %d, curr = %llu, prev = %llu, delta = %llu\n",
               static_cast<int>(entry->messageId), static_cast<int>(position),
               static_cast<unsigned long long>(raw), static_cast<unsigned long long>(entry->previousRaw),
               static_cast<unsigned long long>(energy));
    // The sample after the first reading spans the time since that reading; the others the
    // time since the entry's previous point.
    const uint64_t duration = entry->firstReadingTimestamp != 0 && message->tsc > entry->firstReadingTimestamp
                                  ? message->tsc - entry->firstReadingTimestamp
                                  : 0;
    // The element must hold the new energy before it is passed to setData(). With a first reading
    // at 5000 and this sample at 9000 the duration is 4000; later samples pass 0.
    element->setValue(energy);
    sample->metric()->setData(message->tsc, *element, duration);
    entry->previousRaw = raw;
    entry->previousTsc = message->tsc;
    // Cleared only after the duration was taken from it. From here on the entry counts as having
    // handed over data, which changes how an unread or reset counter is handled.
    entry->firstReadingTimestamp = 0;
    return 0;
}

int Power::Impl::finalizeReports() {
    // Both containers are closed whatever the other gives.
    int result = 0;
    // A container without samples is skipped and does not count as a failure, as happens when the
    // energy unit was unusable.
    if (m_packageSample != nullptr && !m_packageSample->metric()->isEmpty() &&
        m_packageSample->metric()->finalize() != 0) {
        PW_WARNING("WARNING: Package Power metric could not set data!/n\n");
        result = 1;
    }
    if (m_dramSample != nullptr && !m_dramSample->metric()->isEmpty() &&
        m_dramSample->metric()->finalize() != 0) {
        PW_WARNING("WARNING: DRAM power metric could not set data!/n\n");
        result = 1;
    }
    return result;
}
