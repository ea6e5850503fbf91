// The post-processing of XHCILPM: the link-state container and the capability table, one
// entity per sampled port, each sample's two words per port decoded into a link state, and
// the connected-standby notes of ports found in U0.
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "framework/driver_interface.h"
#include "metrics/data_element.h"
#include "metrics/metric.h"
#include "plugins/platform/link/connected_standby_notes.h"
#include "plugins/platform/link/xhci_lpm.h"
#include "runtime/data_handle.h"
#include "runtime/descriptions.h"
#include "runtime/logging.h"
#include "runtime/pw_utils.h"
#include "runtime/table_message.h"
#include "runtime/unread_words.h"

namespace {

constexpr const char* kXhciLpmReportsFeature = "xhci-lpm";

// The state id of each configured name: DESC1-DESC12 are the PORTSC link states 0-11,
// DESC13 and DESC14 the ids 15 and 16.
constexpr int kStateIds[XHCILPM::kStateNameCount] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 15, 16};

std::string locationText(const XhciDeviceInfo& record) {
    return std::to_string(record.m_bus) + "/" + std::to_string(record.m_device) + "/" +
           std::to_string(record.m_function);
}

const std::string& displayName(std::size_t position) {
    static const std::string kNone;
    const auto found = xhciDeviceNames.find(static_cast<int>(position));
    return found != xhciDeviceNames.end() ? found->second : kNone;
}

// The column name of a port: the name it is shown under and its port number.
std::string xhciPortEntityName(const std::string& shown, uint32_t port) {
    return shown + " (" + std::to_string(port) + ")";
}

// The name each record of the device list is shown under, by position: its display name;
// a port whose name and port number are those of an earlier port (two like devices behind
// two hubs) takes the first numbered suffix " (2)", " (3)", ... that gives a column name no
// other port has, so that each port has a column of its own in every report.
std::vector<std::string> xhciShownNames(const std::vector<XhciDeviceInfo>& devices) {
    std::vector<std::string> names(devices.size());
    std::set<std::string> given;  // the column names the records give
    for (std::size_t position = 0; position < devices.size(); ++position) {
        names[position] = displayName(position);
        if (devices[position].m_isHuborDevice != 0) {
            given.insert(xhciPortEntityName(names[position], devices[position].m_port));
        }
    }
    std::set<std::string> taken;
    for (std::size_t position = 0; position < devices.size(); ++position) {
        const uint32_t port = devices[position].m_port;
        if (devices[position].m_isHuborDevice == 0) {
            continue;
        }
        std::string shown = names[position];
        std::string entity = xhciPortEntityName(shown, port);
        if (taken.count(entity) != 0) {
            for (uint64_t n = 2;; ++n) {
                shown = names[position] + " (" + std::to_string(n) + ")";
                entity = xhciPortEntityName(shown, port);
                if (taken.count(entity) == 0 && given.count(entity) == 0) {
                    break;
                }
            }
        }
        taken.insert(entity);
        names[position] = shown;
    }
    return names;
}

const char* yesNo(uint32_t flag) {
    return flag != 0 ? "Yes" : "No";
}

// A timeout cell: "Disabled" for 0, "Infinite" for 255, else the value times the unit;
// "Unknown" for one whose register was not read.
std::string timeoutText(uint32_t value, uint32_t unit) {
    if (value == kXhciNotRead) {
        return "Unknown";
    }
    if (value == 0) {
        return "Disabled";
    }
    if (value == 255) {
        return "Infinite";
    }
    return std::to_string(uint64_t{value} * unit);
}

// An exit latency cell: the value, or "Unknown" for one whose register was not read.
std::string latencyText(uint32_t value) {
    return value == kXhciNotRead ? std::string("Unknown") : std::to_string(value);
}

// The key under which the capability word of a controller is said, apart from the port
// indexes that key the port status registers.
uint64_t controllerKey(const XhciDeviceInfo& record) {
    return (uint64_t{1} << 32) | (uint64_t{record.m_bus} << 16) | (uint64_t{record.m_device} << 8) |
           record.m_function;
}

// The key under which a port status register is said: its controller and offset. A hub and a
// device behind it may read the same register; it is said once for them all.
uint64_t portRegisterKey(const XhciDeviceInfo& record) {
    return (uint64_t{2} << 56) | (uint64_t{record.m_bus & 0xFFu} << 48) | (uint64_t{record.m_device & 0xFFu} << 40) |
           (uint64_t{record.m_function & 0xFFu} << 32) | record.m_portRegisterOffset;
}

uint32_t wordAt(const uint8_t* payload, std::size_t index) {
    uint32_t word = 0;
    std::memcpy(&word, payload + index * sizeof(uint32_t), sizeof(uint32_t));
    return word;
}

}  // namespace

int XHCILPM::decodeState(uint32_t capabilityWord, uint32_t portsc) {
    if (capabilityWord == 0) {
        return 0;
    }
    // A capability word or PORTSC reading all ones was not read (the controller is gone or
    // powered down): it says nothing of the link, least of all that it is in U3.
    if (pwr::readsAllOnes(capabilityWord) || pwr::readsAllOnes(portsc)) {
        return kUnreadState;
    }
    return static_cast<int>((portsc >> 5) & 0xF);
}

int XHCILPM::initReports(WriterStream*, const pwr::SystemMetadata& system) {
    shownNames = xhciShownNames(devList());
    if (reportEnabled != 0) {
        delete capabilityTable;
        capabilityTable = new pwr::TableMessage(tableTitle, nullptr);
        delete metric;
        metric = new pwr::Metric(metricContainerName, pwr::Metric::SampledValue, outputConfigTag,
                                 pwr::getUpperCaseString(kXhciLpmReportsFeature), system, nullptr);
        buildCapabilityTable();
    }
    initializeXHCILPMTable(system);
    return 0;
}

bool XHCILPM::initializeXHCILPMTable(const pwr::SystemMetadata&) {
    std::vector<const pwr::DataDescriptor*> values;
    for (int index = 0; index < kStateNameCount; ++index) {
        const pwr::DataDescriptor* descriptor =
            pwr::DataDescriptor::create(pwr::DataDescriptorBuilder(stateNames[index], ""));
        stateDescriptors[kStateIds[index]] = descriptor;
        stateById[kStateIds[index]] = descriptor;
        values.push_back(descriptor);
    }
    if (metric != nullptr) {
        metric->setFiniteSetValues(values);
        if (metric->setValueGroupInfo(pwr::FieldDescription("State", "")) != 0) {
            PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kXhciLpmReportsFeature, "WARNING: %s metric plugin couldn't set value group info!\n",
                       kXhciLpmReportsFeature);
            return true;
        }
        if (metric->setEntityGroupInfo(pwr::FieldDescription("Device Name", "")) != 0) {
            PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kXhciLpmReportsFeature, "WARNING: %s metric plugin couldn't set entity group info!\n",
                       kXhciLpmReportsFeature);
            return true;
        }
    }
    const pwr::Attribute* port = pwr::Attribute::create("Port", nullptr, static_cast<pwr::AttributeType>(0));
    portEntities.clear();
    portPositions.clear();
    const std::vector<XhciDeviceInfo>& devices = devList();
    for (std::size_t position = 0; position < devices.size(); ++position) {
        const XhciDeviceInfo& record = devices[position];
        if (record.m_isHuborDevice == 0) {
            continue;
        }
        const std::string name = xhciPortEntityName(shownNames[position], record.m_port);
        PW_INFO("INFO: XHCI dev name is %s\n", name.c_str());
        pwr::EntityHandle* entity =
            pwr::EntityHandle::create(pwr::Description(name, name), pwr::EntityHandle::getSystemHandle());
        entity->addAttributeValue(port, pwr::Data(locationText(record)));
        portEntities.push_back(entity);
        portPositions.push_back(position);
    }
    if (!portEntities.empty()) {
        delete dataElement;
        dataElement = new pwr::DataElement(portEntities.front(), nullptr);
    }
    return false;
}

void XHCILPM::buildCapabilityTable() {
    metric->setPreMetricTextInfo(tableLegend);
    for (const std::string& title : columnTitles) {
        capabilityTable->addField(title, pwr::DataType::STRING, false);
    }
    capabilityTable->createTable();
    metric->addStaticTableRowInfo(capabilityTable);
    const std::vector<XhciDeviceInfo>& devices = devList();
    for (std::size_t position = 0; position < devices.size(); ++position) {
        fillCapabilityRow(devices[position], shownNames[position]);
        metric->addStaticTableRowInfo(capabilityTable);
    }
}

void XHCILPM::fillCapabilityRow(const XhciDeviceInfo& record, const std::string& name) {
    pwr::TableMessage& table = *capabilityTable;
    table.setFieldValue(0, name);
    table.setFieldValue(1, locationText(record));
    table.setFieldValue(2, std::to_string(record.m_port));
    const bool controller = record.m_isHuborDevice == 0;
    const bool superSpeed = !controller && record.m_Speed == 3;
    const std::string notApplicable = "N/A";
    table.setFieldValue(3, !controller && record.m_hasSuperSpeedCapability != 0
                               ? std::string(yesNo(record.m_isSuperSpeedSupported))
                               : notApplicable);
    table.setFieldValue(4, controller ? notApplicable : std::string(record.m_SpeedString));
    table.setFieldValue(5, controller ? notApplicable : std::string(yesNo(record.m_isLPMSupported)));
    table.setFieldValue(6, superSpeed ? timeoutText(record.m_PortU1Timeout, 1) : notApplicable);
    table.setFieldValue(7, superSpeed ? timeoutText(record.m_PortU2Timeout, 256) : notApplicable);
    table.setFieldValue(8, controller || superSpeed ? latencyText(record.m_U1DevExitLat) : notApplicable);
    table.setFieldValue(9, controller || superSpeed ? latencyText(record.m_U2DevExitLat) : notApplicable);
}

// The port's link state is read whole in each sample: the next sample needs no reading before
// it, so only this sample's interval is not measured.
void XHCILPM::leaveOutPort(uint64_t timestamp, std::size_t port) {
    dataElement->setEntity(portEntities[port]);
    metric->setBaseline(timestamp, *dataElement);
}

int XHCILPM::setPortState(uint64_t timestamp, std::size_t port, int state) {
    if (state < 0 || state > kHighestState || stateById[state] == nullptr) {
        // A reserved link state is no state the report knows: the port's sample is left out,
        // and the code is said once.
        static const std::string kField = "port link state";
        codesNotNamed.say(0, static_cast<uint64_t>(state), kField, "list",
                          "its time is not measured (Unknown)", [this] {
                              std::string text;
                              for (int id = 0; id <= kHighestState; ++id) {
                                  if (stateById[id] != nullptr) {
                                      text += (text.empty() ? "" : ",") + std::to_string(id) + "=" +
                                              stateById[id]->getName();
                                  }
                              }
                              return text;
                          });
        leaveOutPort(timestamp, port);
        return 0;
    }
    dataElement->setEntity(portEntities[port]);
    if (dataElement->setValue(*stateById[state]) != 0) {
        PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kXhciLpmReportsFeature,
                   "WARNING: %s metric plugin couldn't set value for DataElement at TSC %llu\n", kXhciLpmReportsFeature,
                   static_cast<unsigned long long>(timestamp));
        return 1;
    }
    if (metric->setData(timestamp, *dataElement, 0) != 0) {
        PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kXhciLpmReportsFeature,
                   "WARNING: %s metric plugin couldn't set data for container at TSC %llu\n", kXhciLpmReportsFeature,
                   static_cast<unsigned long long>(timestamp));
        return 1;
    }
    return 0;
}

int XHCILPM::process(const pwr::SystemMetadata&, const pv_driver_msg* message) {
    if (message == nullptr) {
        return 1;
    }
    const uint64_t timestamp = message->tsc;
    const uint32_t values = message->payload != nullptr ? message->payload_len / 4u : 0u;
    if (values != totalReads) {
        PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kXhciLpmReportsFeature, "WARNING: %s needed %u counters but received %u counters\n",
                   kXhciLpmReportsFeature, totalReads, values);
        return 1;
    }
    if (portEntities.empty()) {
        return 0;
    }
    if (uint64_t{portEntities.size()} * 2 > values) {
        PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kXhciLpmReportsFeature,
                   "WARNING: %s: %zu ports need %zu counters but the device list reads %u; sample at TSC %llu "
                   "refused\n",
                   kXhciLpmReportsFeature, portEntities.size(), portEntities.size() * 2, totalReads,
                   static_cast<unsigned long long>(timestamp));
        return 1;
    }
    const bool states = message->msg_id == 0;
    if (states && (metric == nullptr || dataElement == nullptr)) {
        PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kXhciLpmReportsFeature,
                   "WARNING: %s: link-state sample at TSC %llu without its container (report not enabled); "
                   "refused\n",
                   kXhciLpmReportsFeature, static_cast<unsigned long long>(timestamp));
        return 1;
    }
    for (std::size_t port = 0; port < portEntities.size(); ++port) {
        const uint32_t capabilityWord = wordAt(message->payload, 2 * port);
        const int state = decodeState(capabilityWord, wordAt(message->payload, 2 * port + 1));
        if (state == kUnreadState) {
            sayUnreadPort(port, capabilityWord, !states);
            if (states) {
                leaveOutPort(timestamp, port);
            }
            continue;
        }
        if (states) {
            if (setPortState(timestamp, port, state) != 0) {
                return 1;
            }
        } else if (message->msg_id == 1 && state == 0) {
            addConnectedStandbyNote(timestamp, "XHCI device " + portEntities[port]->getName() + " in active state");
        }
    }
    return 0;
}

void XHCILPM::sayUnreadPort(std::size_t port, uint32_t capabilityWord, bool connectedStandby) {
    const char* feature = connectedStandby ? kConnectedStandbyFeature : kXhciLpmReportsFeature;
    const char* leftOut = connectedStandby ? kConnectedStandbyReadingsLeftOut : pwr::UnreadWords::kSamplesLeftOut;
    const std::vector<XhciDeviceInfo>& devices = devList();
    if (port >= portPositions.size() || portPositions[port] >= devices.size()) {
        return;
    }
    const XhciDeviceInfo& record = devices[portPositions[port]];
    if (!pwr::readsAllOnes(capabilityWord)) {
        // The port's PORTSC, named with every port that reads the same register.
        const uint64_t key = portRegisterKey(record);
        if (!unreadWords.said(key)) {
            unreadWords.setFeature(feature);
            unreadWords.say(
                key,
                [&] {
                    std::vector<std::string> names;
                    for (std::size_t other = 0; other < portEntities.size(); ++other) {
                        if (other < portPositions.size() && portPositions[other] < devices.size() &&
                            portRegisterKey(devices[portPositions[other]]) == key) {
                            names.push_back(portEntities[other]->getName());
                        }
                    }
                    std::string text = "port status register of " + names.front();
                    for (std::size_t i = 1; i < names.size(); ++i) {
                        text += (i + 1 == names.size() ? " and " : ", ") + names[i];
                    }
                    return text;
                },
                leftOut);
        }
        return;
    }
    // The capability word is the controller's: said once for all its ports.
    if (!unreadWords.said(controllerKey(record))) {
        unreadWords.setFeature(feature);
        unreadWords.say(
            controllerKey(record), [&] { return "capability register of the XHCI controller " + locationText(record); },
            leftOut);
    }
}

int XHCILPM::finalizeReports() {
    if (reportEnabled == 0 || metric == nullptr || metric->isEmpty()) {
        return 0;
    }
    if (metric->finalize() != 0) {
        PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kXhciLpmReportsFeature, "WARNING: %s metric plugin could not finalize metric container\n",
                   kXhciLpmReportsFeature);
        return 1;
    }
    return 0;
}
