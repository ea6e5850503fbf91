// The post-processing of LPSSLTR: the metadata read back, the LTR containers and device
// entities, each sample's register words decoded per device, the Min/Max tables, and the
// connected-standby notes of low latencies.
#include <algorithm>
#include <charconv>
#include <cstring>

#include "framework/driver_interface.h"
#include "framework/pmt_helpers.h"
#include "metrics/data_element.h"
#include "metrics/metric.h"
#include "plugins/platform/link/connected_standby_notes.h"
#include "plugins/platform/link/latency_accumulator.h"
#include "plugins/platform/link/lpss_ltr_impl.h"
#include "plugins/platform/link/ltr_decoding.h"
#include "runtime/data_handle.h"
#include "runtime/descriptions.h"
#include "runtime/logging.h"
#include "runtime/pw_utils.h"
#include "runtime/quantity.h"
#include "runtime/table_message.h"

namespace {

// The value text of a latency, written into `out` without allocating once it has room.
void latencyText(std::string& out, uint64_t latency) {
    // The marker is the largest 64-bit value, so printing it as a number would show a meaningless
    // latency; it becomes text before any digits are made.
    if (latency == kNoLtrRequirement) {
        out = "No LTR";
    } else {
        // The largest 64-bit value has 20 decimal digits, so 24 characters are enough and the
        // conversion cannot run out of room. No terminator is written, which is why the text is
        // assigned up to the returned end.
        char digits[24];
        const auto end = std::to_chars(digits, digits + sizeof(digits), latency).ptr;
        out.assign(digits, end);
    }
}

const char* typeName(int type) {
    // The two-field names sit at entries 4 and 5 of the shared array, so type 0 gives "Snoop" and
    // type 1 gives "No-Snoop". Other types are not checked here and must not be passed.
    return ltrTypeNames[4 + type];
}

}  // namespace

// A field of all ones has the requirement bit set and scale 7, which the general decoder would
// turn into 0 ns, the strictest latency. It is caught first and counts as no requirement. An
// ordinary field such as 0x8864 has value 100 and scale 2, giving 100 * 1024 = 102400 ns.
uint64_t decodeLpssLtrValue(uint16_t field) {
    return field == 0xFFFF ? kNoLtrRequirement : decodeLtrValue(field);
}

// The containers hold raw pointers to the latency accumulators. Deleting them in the body keeps
// the accumulators alive meanwhile, since members are destroyed after the body has run.
LPSSLTR::Impl::~Impl() {
    delete m_containers[0];
    delete m_containers[1];
    delete m_element;
}

// Takes one metadata record per call and must see the records before initReports, which turns the
// positions, request count and report flag stored here into word indexes and containers. Null and
// records of another type are skipped as success; an unknown metric ID or key fails.
int LPSSLTR::Impl::processMetadata(const pwr::Metadata* metadata) {
    if (metadata == nullptr || metadata->getType() != pwr::Metadata::METRIC_METADATA) {
        return 0;
    }
    const auto& record = static_cast<const pwr::MetricMetadata&>(*metadata);
    const pwr::MetadataValues& values = record.getValues();
    switch (record.getMetricID()) {
        case 0: {
            int position = 0;
            for (const auto& [name, text] : values) {
                PW_LOG_STREAM(PW_LOG_LEVEL_DEBUG) << " Database META: [" << name << "] ==> " << text << std::endl;
                // The position is the entry's place in the metadata's own iteration order, which
                // is also the order of the devices' word blocks in a sample. It is stored beside
                // the text because the map sorts by name and would lose it.
                m_deviceTexts[name] = {text, position++};
            }
            return 0;
        }
        case 1: {
            int position = 0;
            for (const auto& [name, value] : values) {
                PW_LOG_STREAM(PW_LOG_LEVEL_DEBUG) << "Other META: [" << name << "] ==> " << value << std::endl;
                m_requestPositions[name] = position++;
            }
            // This count is the stride between two devices' word blocks, so it has to be known
            // before initReports computes the first words.
            m_requestCount = static_cast<uint32_t>(values.size());
            return 0;
        }
        case 2:
            for (const auto& [key, value] : values) {
                if (key != "REPORT-ENABLED") {
                    PW_WARNING("WARNING: invalid key %s received in LPSSLTR::%s\n", key.c_str(),
                               "LPSSLTR::Impl::processMetadata");
                    return 1;
                }
                m_reportsEnabled = pwr::stringToNumber<uint32_t>(value);
                PW_DEBUG("DEBUG: report enabled = %s\n", m_reportsEnabled != 0 ? "true" : "false");
            }
            return 0;
        default:
            PW_WARNING("WARNING: invalid metric ID %d received in LPSS LTR::%s\n", record.getMetricID(),
                       "LPSSLTR::Impl::processMetadata");
            return 1;
    }
}

// Containers and the Min/Max table are built only when reports are enabled, but the device slots
// and register positions are set up in either case, because connected-standby messages are decoded
// through them too.
int LPSSLTR::Impl::initReports(const pwr::SystemMetadata& system) {
    if (m_reportsEnabled != 0) {
        const pwr::Quantity* quantity = pwr::Quantity::create(pwr::QuantityType::Count, "Time", "ns", nullptr, 1.0);
        for (int type = 0; type < 2; ++type) {
            // A container made by an earlier call is kept, so calling again neither leaks it nor
            // drops its data.
            if (m_containers[type] != nullptr) {
                continue;
            }
            const std::string name = typeName(type);
            m_containers[type] = new pwr::Metric("LPSS LTR " + name, pwr::Metric::SampledValue,
                                                 pwr::getUpperCaseString("LPSS-LTR-" + name), "LPSS-LTR", system,
                                                 quantity);
            m_containers[type]->setEntityGroupInfo(pwr::FieldDescription("Device", ""));
            m_accumulators[type] = std::make_unique<LatencyAccumulator>("Device Name");
            if (m_containers[type]->addAccumulator(m_accumulators[type].get()) != 0) {
                PW_WARNING("WARNING: LPSS LTR metric plugin couldn't add latency accumulator!\n");
                return 1;
            }
        }
        // The table starts empty on each call with reports enabled, and its window must be set
        // before process asks whether a sample counts towards the extremes.
        m_minMax = std::make_unique<LtrMinMaxTable>();
        m_minMax->setWindow(pwr::RunWindow(system));
    }
    const pwr::Attribute* bdf = pwr::Attribute::create("BDF", nullptr, static_cast<pwr::AttributeType>(0));
    // Slots are rebuilt from the name-sorted map. The ordinal numbers the devices for the Min/Max
    // table, and pushMinMaxTable counts through the same map to find them again.
    m_slots.clear();
    uint32_t ordinal = 0;
    for (const auto& [name, location] : m_deviceTexts) {
        pwr::EntityHandle* entity =
            pwr::EntityHandle::create(pwr::Description(name, name), pwr::EntityHandle::getSystemHandle());
        entity->addAttributeValue(bdf, pwr::Data(location.first));
        m_deviceEntities[name] = entity;
        // With 3 requests per device, the device at metadata position 2 has its words from index 6
        // on, whatever its place in name order.
        m_slots.push_back(DeviceSlot{entity, static_cast<uint32_t>(location.second) * m_requestCount, ordinal++});
    }
    // One element is reused for all devices and samples; process points it at the current device
    // before storing values, so the entity given here is just a starting one.
    if (m_element == nullptr) {
        m_element = new pwr::DataElement(m_slots.empty() ? nullptr : m_slots.front().entity, nullptr);
    }
    const auto positionOf = [this](const char* request) {
        const auto found = m_requestPositions.find(request);
        return found != m_requestPositions.end() ? found->second : -1;
    };
    m_modePosition = positionOf("LTR-MODE");
    m_softwarePosition = positionOf("SW-LTR");
    m_hardwarePosition = positionOf("HW-LTR");
    // Metadata read later changes neither the slots nor these positions.
    const int highest = std::max({m_modePosition, m_softwarePosition, m_hardwarePosition});
    // The request count normally covers the highest position. The larger of the two is taken
    // because the positions map keeps names from an earlier record while the count is replaced.
    // With none of the registers listed, highest is -1 and adds 0.
    const uint32_t perDevice = std::max(m_requestCount, static_cast<uint32_t>(highest + 1));
    m_wordsNeeded = 0;
    for (const DeviceSlot& device : m_slots) {
        // Slots are in name order, so the last one need not have the highest words and a maximum
        // is needed. Two devices with 3 requests start at words 0 and 3, so a sample must hold 6.
        m_wordsNeeded = std::max(m_wordsNeeded, device.firstWord + perDevice);
    }
    return 0;
}

bool LPSSLTR::Impl::ltrWord(const uint32_t* words, const DeviceSlot& device, uint32_t& word,
                            bool connectedStandby) {
    // All ones is no value of these registers: the device is gone, powered down or the word is
    // missing. A hardware register that reads so does not hand over to the software one, whose
    // value the device does not request while the mode selects the hardware.
    int position = m_softwarePosition;
    const char* request = "SW-LTR";
    if (m_modePosition >= 0) {
        const uint32_t mode = requestWord(words, device.firstWord, m_modePosition);
        // Pointing the position at the mode register makes the lookup below return its all-ones
        // word, so the sample is rejected and the message names LTR-MODE as the cause.
        if (pwr::readsAllOnes(mode)) {
            position = m_modePosition;
            // Bit 2 of the mode selects the software register. A mode of 0x4 keeps SW-LTR, while
            // 0x0 switches to HW-LTR if the metadata lists it.
            request = "LTR-MODE";
        } else if ((mode & 0x4) == 0 && m_hardwarePosition >= 0) {
            position = m_hardwarePosition;
            request = "HW-LTR";
        }
    } else if (m_hardwarePosition >= 0) {
        position = m_hardwarePosition;
        request = "HW-LTR";
    }
    // A position of -1 yields all ones here, so a register that is not listed takes the same path
    // as one that was not read.
    word = requestWord(words, device.firstWord, position);
    if (!pwr::readsAllOnes(word)) {
        return true;
    }
    // The word's index in the sample identifies both device and register, so each such pair is
    // reported once. Unlisted registers share a single key, so one message stands for all devices.
    const uint64_t key = position >= 0 ? device.firstWord + static_cast<uint32_t>(position) : UINT64_MAX;
    if (!m_unread.said(key)) {
        m_unread.setFeature(connectedStandby ? kConnectedStandbyFeature : "lpss-ltr");
        m_unread.say(
            key, [&] { return std::string(request) + " register of " + device.entity->getName(); },
            connectedStandby ? kConnectedStandbyReadingsLeftOut : pwr::UnreadWords::kSamplesLeftOut);
    }
    return false;
}

void LPSSLTR::Impl::noteLowLatencies(const DeviceSlot& device, uint64_t timestamp, const uint64_t latency[2]) const {
    for (int type = 0; type < 2; ++type) {
        // The limit itself is included: 3000 ns is noted, and so is 0. The no-requirement marker
        // is far above the limit and is passed over.
        if (latency[type] > kConnectedStandbyThresholdNs) {
            continue;
        }
        const std::string value = std::to_string(latency[type]);
        const std::string& name = device.entity->getName();
        PW_INFO("INFO: Got %s_%s : %s ns.\n", name.c_str(), getLtrTypeName(type, 2), value.c_str());
        addConnectedStandbyNote(timestamp, name + " " + typeName(type) + " LTR is " + value +
                                               " ns that is below threshold " +
                                               std::to_string(kConnectedStandbyThresholdNs) + " ns");
    }
}

// Handles one sample: counts messages feed the containers and the Min/Max table, connected-standby
// messages just produce notes. A null message or another message id returns 0 without effect,
// while a sample that cannot be used returns 1.
int LPSSLTR::Impl::process(const pv_driver_msg* message) {
    if (message == nullptr) {
        return 0;
    }
    const uint64_t t = message->tsc;
    PW_DEBUG("DEBUG: Got LPSS LTR Sample at ts=%llu, raw=0x%llx (size = %d)\n", static_cast<unsigned long long>(t),
             static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(message->payload)),
             static_cast<int>(message->payload_len));
    const bool counts = message->msg_id == kCountsMessage;
    // Later steps use both containers without checking them, so a counts sample is refused until
    // initReports has made them.
    if (counts && (m_reportsEnabled == 0 || m_containers[0] == nullptr || m_containers[1] == nullptr)) {
        PW_WARNING("WARNING: LPSS LTR sample at TSC %llu without its reports (metadata missing); ignored\n",
                   static_cast<unsigned long long>(t));
        return 1;
    }
    if (!counts && message->msg_id != kConnectedStandbyMessage) {
        return 0;
    }
    // Every device's words must be there: R words for each device position.
    const std::size_t held = message->payload != nullptr ? message->payload_len / sizeof(uint32_t) : 0;
    // Bytes beyond the last whole word are not counted, and a null payload counts as no words.
    // This check is what keeps the unchecked indexing in requestWord within the buffer.
    if (held < m_wordsNeeded) {
        PW_WARNING("WARNING: LPSS LTR sample at TSC %llu holds %zu registers, %u expected; ignored\n",
                   static_cast<unsigned long long>(t), held, m_wordsNeeded);
        return 1;
    }
    // The payload is copied into a word vector so that decoding does not depend on its alignment.
    // The vector is a member, which lets its storage be reused from sample to sample.
    m_words.resize(held);
    if (held != 0) {
        std::memcpy(m_words.data(), message->payload, held * sizeof(uint32_t));
    }
    std::string& text = m_text;
    // The message kind is tested first because the table exists only when reports are enabled,
    // while connected-standby samples are also processed without them.
    const bool extremes = counts && m_minMax->takes(t);
    for (const DeviceSlot& device : m_slots) {
        uint32_t word = 0;
        if (!ltrWord(m_words.data(), device, word, !counts)) {
            // No reading: the device's sample is left out. Its latencies are read whole in each
            // sample, so only this sample's interval is not measured.
            if (counts) {
                // One register word carries both latencies, so losing it affects both containers
                // and each gets the new baseline for this device.
                m_element->setEntity(device.entity);
                for (int type = 0; type < 2; ++type) {
                    m_containers[type]->setBaseline(t, *m_element);
                }
            }
            continue;
        }
        // The low half is the snoop latency and the high half the no-snoop one, matching types 0
        // and 1. The word 0x88028864 gives 102400 ns and 2 * 1024 = 2048 ns; in a
        // connected-standby message just the second would be noted.
        const uint64_t latency[2] = {decodeLpssLtrValue(static_cast<uint16_t>(word & 0xFFFF)),
                                     decodeLpssLtrValue(static_cast<uint16_t>(word >> 16))};
        if (!counts) {
            noteLowLatencies(device, t, latency);
            continue;
        }
        m_element->setEntity(device.entity);
        for (int type = 0; type < 2; ++type) {
            // A sample outside the run's window or taken asleep is kept out of the extremes, yet
            // its values still go to the containers.
            if (extremes) {
                m_minMax->update(latency[type], device.ordinal, static_cast<uint32_t>(type));
            }
            latencyText(text, latency[type]);
            if (m_element->setValue(text) != 0) {
                PW_WARNING("WARNING: LPSS LTR metric plugin couldn't set value for Data Element at TSC %llu!\n",
                           static_cast<unsigned long long>(t));
                // Stopping here leaves the remaining devices of this sample unrecorded, while
                // values already stored stay in place.
                return 1;
            }
            if (m_containers[type]->setData(t, *m_element, 0) != 0) {
                PW_WARNING("WARNING: LPSS LTR metric plugin couldn't set data for Container at TSC %llu!\n",
                           static_cast<unsigned long long>(t));
                return 1;
            }
        }
    }
    return 0;
}

// Needs the container and the Min/Max table to exist; finalizeReports ensures this by checking the
// report flag and the container first.
int LPSSLTR::Impl::pushMinMaxTable(int type) {
    pwr::Metric& container = *m_containers[type];
    pwr::TableMessage table("LPSS LTR " + std::string(typeName(type)) + " Summary - Sampled: Min/Max", nullptr);
    for (const char* field : {"Component Name", "Root Port", "Min LTR(ns)", "Max LTR(ns)"}) {
        table.addField(field, pwr::DataType::STRING, false);
    }
    table.createTable();
    container.addStaticTableRowInfo(&table);
    uint32_t ordinal = 0;
    for (const auto& [name, location] : m_deviceTexts) {
        std::string rootPort = location.first;
        // The location text is shown with slashes, so "0:21:3" becomes "0/21/3". The loop works on
        // a copy and leaves the stored text unchanged.
        for (char& c : rootPort) {
            if (c == ':') {
                c = '/';
            }
        }
        table.setFieldValue(0, name);
        table.setFieldValue(1, rootPort);
        // The row number equals the ordinal given in initReports as long as no device name is
        // added to the map in between. A device without any recorded value shows "Unknown".
        table.setFieldValue(2, m_minMax->getMinText(ordinal, static_cast<uint32_t>(type)));
        table.setFieldValue(3, m_minMax->getMaxText(ordinal, static_cast<uint32_t>(type)));
        container.addStaticTableRowInfo(&table);
        ++ordinal;
    }
    return 0;
}

int LPSSLTR::Impl::finalizeReports() {
    if (m_reportsEnabled == 0) {
        return 0;
    }
    for (int type = 0; type < 2; ++type) {
        pwr::Metric* container = m_containers[type];
        // An empty container gets neither a summary table nor a finalize call, and that is no
        // error.
        if (container == nullptr || container->isEmpty()) {
            continue;
        }
        pushMinMaxTable(type);
        if (container->finalize() != 0) {
            PW_WARNING("WARNING: LPSS ltr metric plugin could not finalize Container\n");
            // A failure on the snoop container returns before the no-snoop one has been handled.
            return 1;
        }
    }
    return 0;
}
