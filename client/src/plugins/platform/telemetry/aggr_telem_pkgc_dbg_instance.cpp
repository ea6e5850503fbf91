/*
 * Turns telemetry samples into blocked time or wake counts for each reason. Metadata gives the
 * order of the counters and the bit range of each IP; from these a layout of slots is built on the
 * first sample that needs it. Each later sample is compared, field by field, with the kept copy of
 * the previous one, and the deltas go to m_samples, which may hold samples back while a field at
 * all ones is undecided. Released rows return through feedRow into one container for each
 * category. Reports must be initialized before a measured sample, and finalizing releases what
 * still waits.
 */
#include "plugins/platform/telemetry/aggr_telem_pkgc_dbg_instance.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "feature_table/telemetry_metadata.h"
#include "framework/device.h"
#include "framework/system_metadata.h"
#include "framework/driver_interface.h"
#include "framework/metadata.h"
#include "framework/set_up_reading.h"
#include "metrics/data_element.h"
#include "plugins/platform/telemetry/aggr_telem_pkgc_dbg.h"
#include "plugins/platform/telemetry/telemetry_components.h"
#include "plugins/platform/telemetry/telemetry_record.h"
#include "runtime/data_handle.h"
#include "runtime/descriptions.h"
#include "runtime/pw_utils.h"
#include "runtime/quantity.h"
#include "runtime/tokenizer.h"

namespace {

// The counter count is a 16-bit number in the sample layout.
constexpr std::size_t kMaxCounters = 65535;

// The first endpoint keeps the plain IP name and the others get their index, so "X" at index 1
// becomes "X_1". Slots and elements are matched by this string, so both have to build it here.
std::string elementName(const std::string& ip, uint16_t index) {
    return index == 0 ? ip : ip + "_" + std::to_string(index);
}

}  // namespace

// The three helpers that report problems are built from m_name, because the parameter has already
// been moved from. Members are initialized in the order of their declaration, so m_name has to be
// declared before them.
AggrTelemPkgCDbgInstance::AggrTelemPkgCDbgInstance(int pluginSid, int metricId, std::string name, std::string title)
    : m_pluginSid(pluginSid),
      m_metricId(metricId),
      m_name(std::move(name)),
      m_title(std::move(title)),
      m_descriptionAttribute(pwr::Attribute::create("Description", nullptr, pwr::AttributeType::Custom)),
      m_unread(m_name),
      m_unreadFields(m_name),
      m_resets(m_name) {}

// The containers are destroyed here, before any member goes, so the data elements they were fed
// from still exist at that moment.
AggrTelemPkgCDbgInstance::~AggrTelemPkgCDbgInstance() {
    for (auto& container : m_containers) {
        container.reset();
    }
}

bool AggrTelemPkgCDbgInstance::logEnabled(PWLogLevel level) const {
    return pwr::isLogEnabled(level, m_name.c_str());
}

// Writes the feature's options into a metric metadata record, the kind that processMetadata hands
// to readPairs. The raw pointer put into the list passes ownership of the record to the caller.
int AggrTelemPkgCDbgInstance::initializeCollection(std::vector<pwr::InputMsg*>&, std::vector<pwr::Metadata*>& metadata,
                                                   const std::string&, const pwr::OptionPairs& options,
                                                   const pwr::SystemMetadata&) {
    auto record = std::make_unique<pwr::MetricMetadata>(m_pluginSid, m_metricId);
    for (const auto& [key, value] : options) {
        record->addValue(key, value);
    }
    metadata.push_back(record.release());
    return 0;
}

// Only remembers the reset; process acts on it when a sample with exactly this timestamp arrives.
// Reasons 0 to 4 are accepted, since 5 is the value process uses for "no reset here".
int AggrTelemPkgCDbgInstance::reset(uint8_t reason, uint64_t timestamp, const pwr::SystemMetadata&) {
    if (reason >= 5) {
        PW_LOG_TAG(PW_LOG_LEVEL_WARNING, AggrTelemPkgCDbgTraits::kComponentName, "WARNING: %s: reset error",
                   "AggrTelemPkgCDbg::reset");
        return 1;
    }
    m_resetTimestamp = timestamp;
    m_resetReason = reason;
    return 0;
}

// Takes one record at a time, of either kind, and undoes all that was derived from the earlier
// ones, whatever the new record holds. The counters and bit ranges read so far are kept and added
// to, so the two kinds may come in either order before the first sample.
int AggrTelemPkgCDbgInstance::processMetadata(const pwr::Metadata* metadata) {
    // The slots are made anew: the samples that wait for them are given first.
    giveUpWait();
    // With no components left, the next useComponents sets them up again even if their number
    // comes out as before. The component list has to go along with the slots, as it points into
    // them.
    m_samples.setComponents(0);
    m_components.clear();
    m_layoutValid = false;
    m_slots.clear();
    if (metadata->getType() == pwr::Metadata::MSG_METADATA) {
        const auto& record = static_cast<const pwr::MsgMetadata&>(*metadata);
        if (record.getMetricID() != m_metricId) {
            if (logEnabled(PW_LOG_LEVEL_WARNING)) {
                pwr::logFormatted(PW_LOG_LEVEL_WARNING, "WARNING: Invalid Metric ID for MSG metadata!\n");
            }
            return 1;
        }
        if (record.getMetaValues().empty()) {
            if (logEnabled(PW_LOG_LEVEL_WARNING)) {
                pwr::logFormatted(PW_LOG_LEVEL_WARNING, "WARNING: No values for given MSG metadata!\n");
            }
            return 1;
        }
        // The order of this list is the order of the counters in the payload: process takes the
        // c-th group of records as the c-th name.
        telemetry::appendCounters(record, m_orderedCounters);
        return 0;
    }
    if (metadata->getType() == pwr::Metadata::METRIC_METADATA) {
        return readPairs(static_cast<const pwr::MetricMetadata&>(*metadata));
    }
    return 1;
}

// Sorts each pair into a bit range of a counter's IP or a description of the IP. A pair that is
// neither ends the reading with an error, and the pairs taken before it stay in place.
int AggrTelemPkgCDbgInstance::readPairs(const pwr::MetricMetadata& record) {
    if (record.getMetricID() != m_metricId) {
        if (logEnabled(PW_LOG_LEVEL_ERROR)) {
            pwr::logFormatted(PW_LOG_LEVEL_ERROR, "ERROR: Invalid Metric ID for Metric metadata!\n");
        }
        return 1;
    }
    if (record.getValues().empty()) {
        if (logEnabled(PW_LOG_LEVEL_WARNING)) {
            pwr::logFormatted(PW_LOG_LEVEL_WARNING, "WARNING: No values for given Metric metadata!\n");
        }
        return 1;
    }
    for (const auto& [key, value] : record.getValues()) {
        if (logEnabled(PW_LOG_LEVEL_INFO)) {
            pwr::logFormatted(PW_LOG_LEVEL_INFO, "INFO: Key %s Value %s\n", key.c_str(), value.c_str());
        }
        const std::string counter = pwr::getCounterNameFromInitValue(key, "_", "COUNTER");
        const std::string ip = pwr::getIPNameFromInitValue(key, "_", "COUNTER");
        if (counter.empty() || ip.empty()) {
            if (logEnabled(PW_LOG_LEVEL_WARNING)) {
                pwr::logFormatted(PW_LOG_LEVEL_WARNING, "WARNING: One or both of counter and IP names not found\n");
            }
            return 1;
        }
        // A counter's bits are checked as the configuration check took them before the
        // collection: a value it refuses leaves the feature undecoded.
        if (key.find("DESCRIPTION") == std::string::npos &&
            !pwr::readStoredConstant(key, value, m_storedValueFault)) {
            // Success is returned although the reading stops here: from then on process,
            // initReports and finalizeReports test m_storedValueFault and do nothing when it is
            // set.
            return 0;
        }
        // One counter may have several IPs, each with its own bits of the same raw value. Msb 63
        // and lsb 32, for example, describe a 32-bit field in the upper half.
        if (pwr::isMaskValid(value, ":")) {
            m_bitRanges[counter].emplace_back(ip, pwr::retrieveMsbFromMask(value), pwr::retrieveLsbFromMask(value));
            if (logEnabled(PW_LOG_LEVEL_INFO)) {
                pwr::logFormatted(PW_LOG_LEVEL_INFO, "INFO: key = %s, counter name = %s, ip name = %s\n", key.c_str(),
                                  counter.c_str(), ip.c_str());
            }
        } else if (key.find("DESCRIPTION") != std::string::npos) {
            AggrTelemPkgCDbg::ipDescriptions()[ip] = value;
        } else {
            if (logEnabled(PW_LOG_LEVEL_WARNING)) {
                pwr::logFormatted(PW_LOG_LEVEL_WARNING, "WARNING: Couldn't retrieve a mask or description for IP %s\n",
                                  ip.c_str());
            }
            return 1;
        }
    }
    return 0;
}

// Makes a container for each category, whether or not a counter will feed it; finalizeReports
// deals with those left empty. It has to run before the first measured sample, which process
// refuses without containers.
int AggrTelemPkgCDbgInstance::initReports(WriterStream*, const pwr::SystemMetadata& system) {
    if (!m_storedValueFault.empty()) {
        return 0;  // nothing of the feature is decoded: its plug-in says why
    }
    // Megahertz times 1000 is ticks per millisecond: a 100 MHz clock gives 100,000. The value is
    // used when a counter reset is reported.
    m_ticksPerMs = static_cast<double>(system.pvaClockFreqMHz) * 1000.0;
    const pwr::Quantity* time = pwr::Quantity::create(pwr::QuantityType::Count, "Time", "ms", nullptr, 1.0);
    const pwr::Quantity* occurrence = pwr::Quantity::create(pwr::QuantityType::Count, "Occurrence", "count", nullptr, 1.0);
    std::string switchTag = pwr::getUpperCaseString(m_name);
    // The name "pmt-cpu-pkgc-dbg" already holds the prefix once in upper case and stays as it is,
    // while "cdie-cstate-dbg" becomes "PMT-CDIE-CSTATE-DBG".
    if (switchTag.find("PMT") == std::string::npos) {
        switchTag = "PMT-" + switchTag;
    }
    pwr::FieldDescription reason("Reason", "");
    reason.addAttribute(m_descriptionAttribute);
    for (std::size_t k = 0; k < kPkgCDbgCategories; ++k) {
        const PkgCDbgReasonCategory& category = pkgCDbgCategories[k];
        auto container = std::make_unique<pwr::Metric>(m_title + category.displayName + ")", pwr::Metric::SampledDelta,
                                                       category.containerTag, switchTag, system,
                                                       category.time ? time : occurrence);
        if (k < 6) {
            container->setPreMetricTextInfo(category.note);
        }
        container->setDescriptorGroupInfo(reason);
        m_containers[k] = std::move(container);
        // The new container knows no rows yet, so the list that initDescriptors registers with it
        // starts empty as well.
        m_combinations[k].clear();
    }
    return 0;
}

// Cuts as many dash-separated parts from the front as the category key has, so
// "PKG-WAKE-CAUSE-A-B" with the key "PKG-WAKE-CAUSE" gives "A-B". It counts parts and does not
// compare them, so the key is taken to be at the start of the name. A name equal to the key gives
// an empty string, and a name of fewer than three parts is returned whole.
std::string AggrTelemPkgCDbgInstance::calculateIpShortName(const std::string& ipName,
                                                           const std::string& categoryKey) const {
    const pwr::Tokenizer tokenizer(ipName, "-");
    const std::vector<std::string>& tokens = tokenizer.get_all_tokens();
    if (tokens.size() < 3) {
        if (logEnabled(PW_LOG_LEVEL_ERROR)) {
            pwr::logFormatted(PW_LOG_LEVEL_ERROR, "ERROR: Invalid entry to calculate ipShhortName %s.\n",
                              ipName.c_str());
        }
        return ipName;
    }
    const std::size_t skip = static_cast<std::size_t>(std::count(categoryKey.begin(), categoryKey.end(), '-')) + 1;
    std::string shortName;
    for (std::size_t t = skip; t < tokens.size(); ++t) {
        shortName += (t == skip ? "" : "-") + tokens[t];
    }
    return shortName;
}

// Creates the data elements for all counters' IPs of one endpoint at one index, and registers
// their rows. process calls it when a slot finds no element of its name, so the first field that
// needs one usually prepares the rest too. A failure on the way leaves the elements made so far in
// the map.
int AggrTelemPkgCDbgInstance::initDescriptors(uint32_t guid, uint16_t endpointId, uint16_t pciLocation,
                                              uint16_t endpointIndex) {
    const pwr::EntityHandle* entity = nullptr;
    const auto type = pwr::Device::pmtDeviceTypeLookup(guid);
    // Integrated devices report under the system entity. Discrete ones get an entity looked up by
    // guid and PCI location, which keeps the rows of several cards apart. A guid of neither type
    // fails the sample.
    if (type == pwr::Device::PMT_DEVICE_INTEGRATED) {
        entity = pwr::EntityHandle::create("", pwr::EntityHandle::getSystemHandle());
    } else if (DeviceEntityTree::isDiscrete(guid)) {
        entity = m_devices.topEntity(guid, pciLocation, "");
    } else {
        if (logEnabled(PW_LOG_LEVEL_INFO)) {
            pwr::logFormatted(PW_LOG_LEVEL_INFO, "INFO: Unknown PMT type\n");
        }
        return 1;
    }
    if (m_orderedCounters.empty()) {
        if (logEnabled(PW_LOG_LEVEL_WARNING)) {
            pwr::logFormatted(PW_LOG_LEVEL_WARNING, "WARNING: No counters to associate with descriptors!\n");
        }
        return 1;
    }
    auto& descriptions = AggrTelemPkgCDbg::ipDescriptions();
    auto& elements = m_elements[endpointId];
    for (const std::string& counter : m_orderedCounters) {
        const auto ips = m_bitRanges.find(counter);
        if (ips == m_bitRanges.end()) {
            if (logEnabled(PW_LOG_LEVEL_DEBUG)) {
                pwr::logFormatted(PW_LOG_LEVEL_DEBUG, "DEBUG: No IPs for counter %s to make descriptors of\n",
                                  counter.c_str());
            }
            return 1;
        }
        for (const pwr::IP& ip : ips->second) {
            const std::string element = elementName(ip.name, endpointIndex);
            const int category = AggrTelemPkgCDbg::getCounterCategory(m_name, element);
            if (category == kNoPkgCDbgCategory) {
                if (logEnabled(PW_LOG_LEVEL_ERROR)) {
                    pwr::logFormatted(PW_LOG_LEVEL_ERROR, "ERROR: Invalid counter type %s\n", element.c_str());
                }
                return 1;
            }
            // The element name, with its index suffix, goes in here, so the rows of a second
            // endpoint read "X_1" and do not merge with "X".
            const std::string shortName = calculateIpShortName(element, pkgCDbgCategories[category].key);
            // Descriptions are kept by IP name, so that every endpoint of the IP shows the
            // configured one; without one, the IP's short name.
            std::string& description = descriptions[ip.name];
            // This is a reference into the shared map, so a fallback is stored, not just used:
            // later endpoints find it filled. It is built from the name without the suffix for the
            // same reason.
            if (description.empty()) {
                description = endpointIndex == 0 ? shortName
                                                 : calculateIpShortName(ip.name, pkgCDbgCategories[category].key);
            }
            pwr::DataDescriptorBuilder builder(shortName, "");
            builder.addAttributeValue(m_descriptionAttribute, pwr::Data(description));
            const pwr::DataDescriptor* descriptor = pwr::DataDescriptor::create(builder);
            std::unique_ptr<pwr::DataElement>& stored = elements[element];
            if (stored != nullptr) {
                // A sample's slots may still point at it: it is replaced, but kept.
                m_retired.push_back(std::move(stored));
            }
            stored = std::make_unique<pwr::DataElement>(entity, descriptor);
            // The list grows with each call and is passed on whole below, so a container never
            // loses the rows of an endpoint seen earlier.
            m_combinations[category].push_back({entity, descriptor});
        }
    }
    // The combinations of every endpoint so far: each endpoint's rows stay in the tables.
    for (std::size_t k = 0; k < kPkgCDbgCategories; ++k) {
        if (m_containers[k] != nullptr && !m_combinations[k].empty()) {
            m_containers[k]->setEntityDescriptorCombinations(m_combinations[k]);
        }
    }
    return 0;
}

// Gives each counter a run of consecutive slots, one for each of its IPs. Counters with 2, 0 and 3
// IPs start at slots 0, 2 and 2, and m_slotCount ends at 5. A counter without IPs keeps a null
// list, which readers must test. The layout points into m_bitRanges, which is why new metadata
// makes it invalid.
void AggrTelemPkgCDbgInstance::buildLayout() {
    m_layout.assign(m_orderedCounters.size(), CounterLayout{});
    m_slotCount = 0;
    for (std::size_t c = 0; c < m_orderedCounters.size(); ++c) {
        const auto ips = m_bitRanges.find(m_orderedCounters[c]);
        m_layout[c].firstSlot = m_slotCount;
        if (ips != m_bitRanges.end()) {
            m_layout[c].ips = &ips->second;
            m_slotCount += ips->second.size();
        }
    }
    m_slots.clear();
    m_layoutValid = true;
}

// Returns the slots for one endpoint at one index, filling them on first use. The key packs both
// 16-bit numbers: endpoint 2 at index 1 is 0x20001. The vector is sized once and not resized
// afterwards, so the slot pointers kept in m_components hold until m_slots is cleared.
std::vector<AggrTelemPkgCDbgInstance::Slot>& AggrTelemPkgCDbgInstance::slotsOf(uint16_t endpointId, uint16_t index) {
    std::vector<Slot>& slots = m_slots[(uint32_t{endpointId} << 16) | index];
    if (slots.empty() && m_slotCount != 0) {
        slots.resize(m_slotCount);
        for (const CounterLayout& counter : m_layout) {
            for (std::size_t j = 0; counter.ips != nullptr && j < counter.ips->size(); ++j) {
                const pwr::IP& ip = (*counter.ips)[j];
                Slot& slot = slots[counter.firstSlot + j];
                slot.element = elementName(ip.name, index);
                slot.msb = ip.msb;
                slot.lsb = ip.lsb;
                slot.category = AggrTelemPkgCDbg::getCounterCategory(m_name, slot.element);
            }
        }
    }
    return slots;
}

// Keeps a copy of the raw records, against which the next sample is compared. m_previousTsc
// follows every baseline, unlike m_previousTimestamp, which is set only at a reset with reason 0.
void AggrTelemPkgCDbgInstance::keepBaseline(const uint8_t* payload, std::size_t bytes, uint64_t timestamp) {
    m_previous.assign(payload, payload + bytes);
    m_previousTsc = timestamp;
}

// There is one component for each slot and record of a counter: 5 slots with 2 records each make
// 10. When the numbers are unchanged nothing is touched, which lets a held field carry over from
// sample to sample. Otherwise the waiting rows are released first, because feedRow finds their
// slots through the old m_components.
void AggrTelemPkgCDbgInstance::useComponents(std::size_t perCounter) {
    const std::size_t count = perCounter * m_slotCount;
    if (m_perCounter == perCounter && m_samples.components() == count) {
        return;
    }
    giveUpWait();
    m_perCounter = perCounter;
    m_samples.setComponents(count);
    m_components.assign(count, Component{});
}

// Called back by m_samples for each row it releases, which may belong to an earlier sample than
// the one in process; time and duration therefore come from the row. At a resume, every bound
// component becomes a baseline. Otherwise a component is rebased, fed or passed over as the row
// says, and the first failure ends the row.
int AggrTelemPkgCDbgInstance::feedRow(const pwr::HeldCounterSamples::Row& row) {
    for (std::size_t component = 0; component < m_components.size(); ++component) {
        Slot* slot = m_components[component].slot;
        if (slot == nullptr) {
            continue;
        }
        const pwr::HeldSampleFeeds::Slot given = row.resume ? pwr::HeldSampleFeeds::kBaseline : row.slot(component);
        if (given == pwr::HeldSampleFeeds::kBaseline) {
            rebase(*slot, row.timestamp());
            continue;
        }
        if (given != pwr::HeldSampleFeeds::kFeed || slot->data == nullptr) {
            continue;
        }
        // The element carries the value into the container, so it has to be set before setData.
        // The category needs no test here, because process checks it before giving a delta.
        if (slot->data->setValue(row.value(component)) != 0) {
            if (logEnabled(PW_LOG_LEVEL_WARNING)) {
                pwr::logFormatted(PW_LOG_LEVEL_WARNING,
                                  "WARNING: pkgc dbg aggregator telemetry plugin couldn't set value for Data "
                                  "Element at TSC %llu!\n",
                                  static_cast<unsigned long long>(row.timestamp()));
            }
            return 1;
        }
        if (m_containers[slot->category]->setData(row.timestamp(), *slot->data, row.duration()) != 0) {
            if (logEnabled(PW_LOG_LEVEL_WARNING)) {
                pwr::logFormatted(PW_LOG_LEVEL_WARNING,
                                  "WARNING: pkgc dbg  aggregator telemetry plugin couldn't set data for "
                                  "Summary Container at TSC %llu!\n",
                                  static_cast<unsigned long long>(row.timestamp()));
            }
            return 1;
        }
    }
    return 0;
}

// Reports a field whose all-ones reading turned out to be no reading. The raw value and guid are
// the ones judge saved when the hold began, since the records at hand may be newer. Without a
// bound slot or a valid layout there is no name to report, and nothing is said.
void AggrTelemPkgCDbgInstance::sayHeld(std::size_t component) {
    const Component& held = m_components[component];
    if (held.slot == nullptr || !m_layoutValid || held.counter >= m_layout.size() ||
        m_layout[held.counter].ips == nullptr) {
        return;
    }
    m_unreadFields.sayField(held.counter, held.slot->heldRaw, (*m_layout[held.counter].ips)[held.ip].name,
                            m_orderedCounters[held.counter], held.slot->heldGuid, held.endpointId, held.slot->msb,
                            held.slot->lsb);
}

// Releases the samples that wait on held fields without waiting for another reading. It must run
// while slots, components and layout are still those the samples were taken with.
int AggrTelemPkgCDbgInstance::giveUpWait() {
    return m_samples.giveUp([this](const pwr::HeldCounterSamples::Row& row) { return feedRow(row); },
                            [this](std::size_t component) { sayHeld(component); });
}

// Handles one sample: matches it with a pending reset, works out how many records each counter
// has, then either makes it a baseline or counts each field from the previous sample. The error
// returns leave m_previous as it was, so the next accepted sample still counts from the last good
// one.
int AggrTelemPkgCDbgInstance::process(const pwr::SystemMetadata&, const pv_driver_msg* message) {
    if (message == nullptr || !m_storedValueFault.empty()) {
        return 0;
    }
    if (!telemetry::sampleCanBeRead(*message, !m_orderedCounters.empty(), m_name)) {
        return 1;
    }
    m_sampleTsc = message->tsc;
    uint8_t reason = 5;
    // The reset applies to the one sample with its timestamp and is then forgotten. A timestamp of
    // 0 means that none is pending.
    if (m_resetTimestamp != 0 && message->tsc == m_resetTimestamp) {
        reason = m_resetReason;
        m_resetTimestamp = 0;
        m_resetReason = 5;
    }
    const std::size_t records = message->payload_len / telemetry::kRecordBytes;
    const std::size_t counters = m_orderedCounters.size();
    // The records are grouped by counter, one for each endpoint: 12 records and 4 counters make 3
    // each. A remainder is not read, so 13 records also give 3. Too many counters for the 16-bit
    // number give 0, which is refused below.
    const std::size_t perCounter = counters > kMaxCounters ? 0 : records / counters;
    if (records == 0 || perCounter == 0) {
        if (logEnabled(PW_LOG_LEVEL_WARNING)) {
            pwr::logFormatted(PW_LOG_LEVEL_WARNING, "WARNING: Invalid number of counters/endpoints in payload for sample\n");
        }
        return 1;
    }
    const auto* payload = static_cast<const uint8_t*>(message->payload);
    const std::size_t bytes = records * telemetry::kRecordBytes;
    const auto feedRow = [this](const pwr::HeldCounterSamples::Row& row) { return this->feedRow(row); };
    const auto sayHeld = [this](std::size_t component) { this->sayHeld(component); };
    // The first sample, a sample after a reset of the counters, and a sample whose records
    // are not those of the previous one only become the baseline.
    if (reason < 3 || m_previous.size() != bytes) {
        // Only reason 0 records a start time, from which the next measured sample gets its elapsed
        // time.
        if (reason == 0) {
            m_previousTimestamp = message->tsc;
        }
        // Records can be matched by position only when both samples have the same size. Then the
        // fields are still judged, so that one held at all ones is settled by this reading, though
        // no count is taken from it.
        if (m_previous.size() == bytes) {
            if (!m_layoutValid) {
                buildLayout();
            }
            useComponents(perCounter);
            // The sample at a resume is the next interval's baseline: the containers take it as
            // every counter's.
            using Kind = pwr::HeldCounterSamples::Kind;
            m_samples.begin(message->tsc, 0, reason == 0 ? Kind::kBaseline : Kind::kNothing);
            judgeNotMeasured(payload, records, perCounter);
            if (m_samples.end(feedRow, sayHeld) != 0) {
                return 1;
            }
        }
        keepBaseline(payload, bytes, message->tsc);
        return 0;
    }
    // Testing the first container is enough, as initReports fills all of them together. Baseline
    // samples do not need them and are taken before this point.
    if (m_containers[0] == nullptr) {
        warnNoReport(m_name.c_str(), message->tsc);
        return 1;
    }
    if (!m_layoutValid) {
        buildLayout();
    }
    useComponents(perCounter);
    // Nonzero only for the first interval after a reset with reason 0: a start at 1000 and a
    // sample at 1500 give 500. The start is set back to 0 once that sample has gone through.
    const uint64_t elapsed = m_previousTimestamp == 0 ? 0 : message->tsc - m_previousTimestamp;
    // What happens to each component is noted between begin and end; every take, rebase and give
    // below belongs to this sample.
    m_samples.begin(message->tsc, elapsed, pwr::HeldCounterSamples::Kind::kMeasured);
    for (std::size_t c = 0; c < counters; ++c) {
        const CounterLayout& counter = m_layout[c];
        if (counter.ips == nullptr) {
            if (logEnabled(PW_LOG_LEVEL_WARNING)) {
                pwr::logFormatted(PW_LOG_LEVEL_WARNING, "WARNING: Couldn't find an IP name for counter %s\n",
                                  m_orderedCounters[c].c_str());
            }
            return 1;
        }
        for (std::size_t i = 0; i < perCounter; ++i) {
            // Counter c owns the records from c * perCounter on. With 3 records for each counter,
            // c = 2 and i = 1 lead to record 7.
            const std::size_t offset = (c * perCounter + i) * telemetry::kRecordBytes;
            // A record not read gives no counts; nor does the first read after one, which has
            // no reading to count from: it is its counters' new baseline.
            if (m_unread.leftOut(payload, records, perCounter, c, i, m_orderedCounters[c], "the counter")) {
                continue;
            }
            const telemetry::Record record = telemetry::readRecord(payload + offset);
            std::vector<Slot>& slots = slotsOf(record.endpointId, static_cast<uint16_t>(i));
            // Bound again in each sample, because another endpoint may now stand at this position,
            // and the rows are delivered through these entries.
            for (std::size_t j = 0; j < counter.ips->size(); ++j) {
                m_components[componentOf(counter, i, j)] = Component{&slots[counter.firstSlot + j],
                                                                     static_cast<uint16_t>(c), static_cast<uint16_t>(j),
                                                                     record.endpointId};
            }
            // The previous record was no reading, so there is nothing to subtract from: all of its
            // fields start afresh here.
            if (!telemetry::recordWasRead(m_previous.data() + offset)) {
                for (std::size_t j = 0; j < counter.ips->size(); ++j) {
                    m_samples.rebase(componentOf(counter, i, j));
                }
                continue;
            }
            const uint64_t before = telemetry::readRaw(m_previous.data() + offset);
            for (std::size_t j = 0; j < counter.ips->size(); ++j) {
                Slot& slot = slots[counter.firstSlot + j];
                // Both ends of the range count, so msb 31 and lsb 0 make 32. Any other width than
                // 32 or 64 fails the whole sample.
                const int width = static_cast<int>(slot.msb) - static_cast<int>(slot.lsb) + 1;
                if (width != 32 && width != 64) {
                    if (logEnabled(PW_LOG_LEVEL_WARNING)) {
                        pwr::logFormatted(
                            PW_LOG_LEVEL_WARNING,
                            "WARNING: Unsupported pkgc-dbg counter size %d. Only 32 or 64 bit counters are supported.\n",
                            width);
                    }
                    return 1;
                }
                const std::size_t component = componentOf(counter, i, j);
                uint64_t delta = 0;
                const bool counts = judge(slot, component, c, j, before, record, delta);
                // A field held at all ones may count its climb to the top here, once told.
                if (!counts && !m_samples.held(component)) {
                    continue;
                }
                // The element is looked up once and then remembered in the slot. The slot does not
                // own it: m_elements does, and an element replaced there moves to m_retired so
                // that this pointer stays good.
                if (slot.data == nullptr) {
                    auto& elements = m_elements[record.endpointId];
                    auto found = elements.find(slot.element);
                    if (found == elements.end()) {
                        if (initDescriptors(record.guid, record.endpointId, record.pciLocation,
                                            static_cast<uint16_t>(i)) != 0) {
                            if (logEnabled(PW_LOG_LEVEL_WARNING)) {
                                pwr::logFormatted(
                                    PW_LOG_LEVEL_WARNING,
                                    "WARNING: pkgc dbg aggregator telemetry plugin failed to initialize descriptors\n");
                            }
                            return 1;
                        }
                        // Looked up again, because initDescriptors adds its elements to the map of
                        // the same endpoint.
                        found = elements.find(slot.element);
                    }
                    if (found == elements.end()) {
                        return 1;
                    }
                    slot.data = found->second.get();
                }
                // This has to come before give: feedRow uses the category as an index without a
                // test, and 19 is past the last container.
                if (slot.category == kNoPkgCDbgCategory) {
                    if (logEnabled(PW_LOG_LEVEL_ERROR)) {
                        pwr::logFormatted(PW_LOG_LEVEL_ERROR, "ERROR: Invalid counter type %s", slot.element.c_str());
                    }
                    return 1;
                }
                if (counts) {
                    m_samples.give(component, delta);
                }
            }
        }
    }
    // Delivers the rows that no longer wait for a field, which may be none or several.
    if (m_samples.end(feedRow, sayHeld) != 0) {
        return 1;
    }
    // Reached only when the whole sample went through. The elapsed time is used up, and this
    // sample becomes the one the next is compared with.
    m_previousTimestamp = 0;
    keepBaseline(payload, bytes, message->tsc);
    return 0;
}

// Decides what one field's new reading means. True comes with a delta to count; false means that
// nothing is counted now, because the field is held, was not read or has a new baseline, and delta
// is left alone.
bool AggrTelemPkgCDbgInstance::judge(Slot& slot, std::size_t component, std::size_t c, std::size_t j, uint64_t before,
                                     const telemetry::Record& record, uint64_t& delta) {
    // A field of all ones may be the counter's top: it counts nothing until its next reading
    // tells. One that continues the last value read counts across the wrap, each part in the
    // interval it lies in; otherwise the all ones was no reading: no count for its interval,
    // and the next reading only a baseline. The record's other fields, and the other counters of
    // the entity, count on.
    const CounterLayout& counter = m_layout[c];
    const int width = static_cast<int>(slot.msb) - static_cast<int>(slot.lsb) + 1;
    const uint64_t mask = telemetry::widthMask(static_cast<unsigned>(width));
    const bool beforeRead = pwr::telemetryFieldIsRead(before, slot.msb, slot.lsb);
    // Asked before take, which can change the answer. While a field is held, the previous record
    // has only all ones in it, so the last real value comes from the slot.
    const bool wasHeld = m_samples.held(component);
    const uint64_t last = wasHeld ? slot.last : pwr::extractBitRangeValue(before, slot.msb, slot.lsb);
    const uint64_t value = pwr::extractBitRangeValue(record.raw, slot.msb, slot.lsb);
    using Reading = pwr::CounterThroughTop::Reading;
    const Reading reading = m_samples.take(component, !pwr::telemetryFieldIsRead(record.raw, slot.msb, slot.lsb),
                                           value, last, wasHeld || beforeRead, mask);
    if (reading == Reading::kHeld) {
        // Saved only when the hold begins. Further readings of all ones must not overwrite the
        // value that a later reading will be compared with.
        if (!wasHeld) {
            slot.last = last;
            slot.heldRaw = record.raw;
            slot.heldGuid = record.guid;
        }
        return false;
    }
    // With kUnread this very reading was none, so its own raw value is reported; with kAfterUnread
    // it was the held one. Only the latter has a usable value now and can be rebased at once. The
    // former is rebased by the next branch, when a later sample finds the previous field unread.
    if (reading == Reading::kUnread || reading == Reading::kAfterUnread) {
        m_unreadFields.sayField(c, reading == Reading::kUnread ? record.raw : slot.heldRaw, (*counter.ips)[j].name,
                                m_orderedCounters[c], record.guid, record.endpointId, slot.msb, slot.lsb);
        if (reading == Reading::kAfterUnread) {
            m_samples.rebase(component);
        }
        return false;
    }
    if (reading == Reading::kValue && !beforeRead) {
        m_samples.rebase(component);
        return false;
    }
    // Not asked of a field that was held, whose step from the top take has already judged.
    if (reading == Reading::kValue && !wasHeld &&
        pwr::CounterWidth(static_cast<unsigned>(width), 0.0).isReset(value, last, 0)) {
        // Stepped back further than a wrap explains: the counter was reset. Its interval is not
        // measured, and this reading is its new baseline.
        m_resets.sayReset(
            component, [&] { return "counter " + (*counter.ips)[j].name; }, last, value, m_sampleTsc - m_previousTsc,
            m_ticksPerMs);
        m_samples.rebase(component);
        return false;
    }
    // The subtraction is unsigned and trimmed to the field's width, so a wrap still counts right:
    // in 32 bits, from 0xFFFFFFF0 to 0x10 is 0x20, or 32. After a hold, only the part past the top
    // belongs to this interval.
    delta = reading == Reading::kAcrossTop ? pwr::HeldCounterSamples::fromTop(value, mask) : (value - last) & mask;
    return true;
}

// Runs judge over a sample that only becomes a baseline, for what it does to held fields; the
// deltas are dropped. Unlike process, it passes over counters without IPs, unread records and
// unsupported widths instead of failing. It creates no elements, so a slot not yet measured has
// none, and feedRow and rebase leave it out.
void AggrTelemPkgCDbgInstance::judgeNotMeasured(const uint8_t* payload, std::size_t records, std::size_t perCounter) {
    for (std::size_t c = 0; c < m_layout.size() && c * perCounter < records; ++c) {
        const CounterLayout& counter = m_layout[c];
        for (std::size_t i = 0; counter.ips != nullptr && i < perCounter; ++i) {
            const std::size_t offset = (c * perCounter + i) * telemetry::kRecordBytes;
            if (!telemetry::recordWasRead(payload + offset) || !telemetry::recordWasRead(m_previous.data() + offset)) {
                continue;
            }
            const telemetry::Record record = telemetry::readRecord(payload + offset);
            std::vector<Slot>& slots = slotsOf(record.endpointId, static_cast<uint16_t>(i));
            const uint64_t before = telemetry::readRaw(m_previous.data() + offset);
            for (std::size_t j = 0; j < counter.ips->size(); ++j) {
                Slot& slot = slots[counter.firstSlot + j];
                const std::size_t component = componentOf(counter, i, j);
                m_components[component] =
                    Component{&slot, static_cast<uint16_t>(c), static_cast<uint16_t>(j), record.endpointId};
                const int width = static_cast<int>(slot.msb) - static_cast<int>(slot.lsb) + 1;
                uint64_t delta = 0;
                if (width == 32 || width == 64) {
                    judge(slot, component, c, j, before, record, delta);
                }
            }
        }
    }
}

// Tells the category's container to count this element from tsc on. A slot without an element has
// nothing in the container yet, and the range test keeps out category 19.
void AggrTelemPkgCDbgInstance::rebase(const Slot& slot, uint64_t tsc) {
    const bool known = slot.category >= 0 && static_cast<std::size_t>(slot.category) < m_containers.size();
    if (slot.data != nullptr && known && m_containers[slot.category] != nullptr) {
        m_containers[slot.category]->setBaseline(tsc, *slot.data);
    }
}

// Ends the run in two steps: first the samples still waiting are released into the containers,
// then the containers are finalized. The other way round, those last counts would come too late
// for the tables.
int AggrTelemPkgCDbgInstance::finalizeReports() {
    if (!m_storedValueFault.empty()) {
        return 0;
    }
    // A counter still at all ones when the run ends was never continued: no reading; the samples
    // that waited for it are given, and its time since its last value, up to the last sample,
    // was not measured.
    int result = m_samples.finish([this](const pwr::HeldCounterSamples::Row& row) { return feedRow(row); },
                                  [this](std::size_t component) { sayHeld(component); },
                                  [this](std::size_t component, uint64_t latest) {
                                      const Slot* slot = m_components[component].slot;
                                      // The field may never have got an element, or the reports
                                      // may never have been initialized; then there is no row to
                                      // mark as not measured.
                                      const bool known = slot != nullptr && slot->category >= 0 &&
                                                         static_cast<std::size_t>(slot->category) < m_containers.size();
                                      if (known && slot->data != nullptr && m_containers[slot->category] != nullptr) {
                                          m_containers[slot->category]->setNotMeasured(latest, *slot->data);
                                      }
                                  });
    for (const auto& container : m_containers) {
        // A failing container does not stop the loop, so the other categories still get their
        // tables; the failure only shows in the result.
        if (container == nullptr || container->finalizeUnlessEmpty() == 0) {
            continue;
        }
        if (logEnabled(PW_LOG_LEVEL_WARNING)) {
            pwr::logFormatted(PW_LOG_LEVEL_WARNING,
                              "WARNING: pkgc debug aggregator metric plugin could not finalize the Residency Container\n");
        }
        PW_LOG_TAG(PW_LOG_LEVEL_WARNING, AggrTelemPkgCDbgTraits::kComponentName, "WARNING: %s: finalizeReports error",
                   "AggrTelemPkgCDbg::finalizeReports");
        result = 1;
    }
    return result;
}
