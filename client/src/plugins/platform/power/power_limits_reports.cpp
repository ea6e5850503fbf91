// The power-limit reports: a sampled-value container per metric key, made before the first
// sample and finished after the last, and the table of enable statuses read at collection
// start, published through the power-value container.
#include <new>

#include "framework/system_metadata.h"
#include "metrics/metric.h"
#include "plugins/platform/power/power_limits_impl.h"
#include "runtime/data_handle.h"
#include "runtime/descriptions.h"
#include "runtime/pw_utils.h"
#include "runtime/quantity.h"
#include "runtime/table_message.h"

namespace {

// Builds three report containers from the entity model, publishes the enable statuses through one
// of them and finishes them. Message and metric metadata must have been processed before
// initReports, which gives an entity handle only to limits whose register some message collects.
// After the samples, finalizeReports puts the enable table into the VAL container before finishing
// it. Containers, table and statuses live in the PowerLimitsImpl object, and each step builds on
// what the earlier ones left there.
struct ContainerRow {
    const char* metricKey;
    const char* name;
    const char* tag;
    const char* note;  // empty: none
};

// Each metric key the parser accepts needs a row here: initReports makes containers from these
// rows, then uses the container of every entry in metricEntityMap without a null test. A key added
// to the parser alone would leave that pointer null.
const ContainerRow kContainers[] = {
    {"VAL", "Power Limits Value", "POWER-LIMITS-VALUE-REPORT", ""},
    {"TAU", "Power Limits Tau", "POWER-LIMITS-TAU-REPORT",
     "Note: Tau indicates time allowed in PLx mode before dropping back to PLx-1 mode."},
    {"OFFSET", "Power Limits Temperature Offset", "POWER-LIMITS-OFFSET-REPORT",
     "Note: Temperature offset is degrees below max temperature at which throttling will begin."},
};

// Tau and offset are labelled ms and oC because the converters already deliver those units; a key
// other than these two falls through to the power quantity.
const pwr::Quantity* quantityOf(const std::string& metricKey) {
    if (metricKey == "TAU") {
        return pwr::Quantity::create(pwr::QuantityType::Count, "Tau", "ms", nullptr, 1.0);
    }
    if (metricKey == "OFFSET") {
        return pwr::Quantity::create(pwr::QuantityType::Count, "Temperature Offset", "oC", nullptr, 1.0);
    }
    return pwr::Quantity::power();
}

}  // namespace

int PowerLimitsImpl::initReports(const pwr::SystemMetadata& system) {
    const std::string featureTag = pwr::getUpperCaseString("pwr-limits");
    for (const ContainerRow& row : kContainers) {
        MetricKeyEntities& entry = metricEntityMap[row.metricKey];
        // Frees the container of an earlier call, so calling initReports again does not leak it;
        // on the first call the pointer is null and the delete does nothing.
        delete entry.container;
        // The nothrow form gives null when the allocation fails, which the test below relies on.
        // Containers already made stay in the map and are freed by the destructor.
        entry.container = new (std::nothrow) pwr::Metric(row.name, pwr::Metric::SampledValue, row.tag,
                                                         featureTag, system, quantityOf(row.metricKey));
        if (entry.container == nullptr) {
            PWR_LIMITS_LOG(PW_LOG_LEVEL_WARNING, "WARNING: %s: Failed to allocate %s table\n",
                           "PowerLimitsImpl::initReports", row.name);
            return 1;
        }
    }
    for (const ContainerRow& row : kContainers) {
        if (row.note[0] != '\0') {
            metricEntityMap[row.metricKey].container->setPreMetricTextInfo(row.note);
        }
    }
    for (auto& [metricKey, entry] : metricEntityMap) {
        entry.container->setEntityGroupInfo(
            pwr::FieldDescription(metricKey == "OFFSET" ? "Offset" : "Power Limit", ""));
        for (auto& [name, entity] : entry.entities) {
            // A limit whose register no message collects gets no handle here, and isValidEntity
            // logs a warning for it.
            if (isValidEntity(entity.regId)) {
                entity.entityHandle = pwr::EntityHandle::create(pwr::Description(name, ""), nullptr);
            }
        }
    }
    debugDumpMetricEntityMap();
    return 0;
}

bool PowerLimitsImpl::isValidEntity(const std::string& regId) const {
    for (const auto& [messageId, registers] : messageOrderMap) {
        for (const std::string& collected : registers) {
            if (collected == regId) {
                return true;
            }
        }
    }
    PWR_LIMITS_LOG(PW_LOG_LEVEL_WARNING,
                   "WARNING: %s: Skipping entity. source (regId %s) was not collected\n",
                   "PowerLimitsImpl::isValidEntity", regId.c_str());
    return false;
}

int PowerLimitsImpl::finalizeReports() {
    static const char* const kOperation = "PowerLimitsImpl::finalizeReports";
    // Must come before the "VAL" lookup below, since operator[] would add an entry and the map
    // would no longer be empty.
    if (metricEntityMap.empty()) {
        PWR_LIMITS_LOG(PW_LOG_LEVEL_WARNING, "WARNING: %s: No data to finalize\n", kOperation);
        return 1;
    }
    // A container that fails to finish does not keep the others or the enable table back.
    int result = 0;
    // The enable table needs no sample: it is published through the value container before
    // that container finishes, so that it goes with the container's header however the
    // container ends (with its summaries, or with none when the run holds no reading of it).
    // Without a sample the value container has nothing but the table to finish.
    pwr::Metric* values = metricEntityMap["VAL"].container;
    // True when there are statuses to show but no sample of a power value. It is worked out before
    // the table is added, so it describes the container as the samples left it.
    const bool enableTableAlone = values != nullptr && values->isEmpty() && !enableStatusMap.empty();
    if (createStaticEnableTable()) {
        result = 1;
    }
    if (enableTableAlone && values->finalize() != 0) {
        result = 1;
    }
    for (auto& [metricKey, entry] : metricEntityMap) {
        if (enableTableAlone && metricKey == "VAL") {
            // The VAL container was finished just above and must not be finished twice.
            continue;
        }
        // A container is null when initReports did not run or stopped at a failed allocation.
        if (entry.container != nullptr && entry.container->finalizeUnlessEmpty() != 0) {
            PWR_LIMITS_LOG(PW_LOG_LEVEL_WARNING, "WARNING: %s: %s failed finalize!\n", kOperation,
                           entry.container->getName().c_str());
            result = 1;
        }
    }
    return result;
}

bool PowerLimitsImpl::createStaticEnableTable() {
    pwr::Metric* container = metricEntityMap["VAL"].container;
    if (container == nullptr) {
        PWR_LIMITS_LOG(PW_LOG_LEVEL_WARNING, "WARNING: %s: The metric container is null\n",
                       "PowerLimitsImpl::createStaticEnableTable");
        return true;
    }
    delete enableTable;
    enableTable = new pwr::TableMessage(enableTableTitle, nullptr);
    enableTable->addField("Power Limit", pwr::DataType::STRING, false);
    enableTable->addField("Enabled", pwr::DataType::STRING, false);
    enableTable->createTable();
    if (container->addStaticTableRowInfo(enableTable) != 0) {
        return true;
    }
    for (const auto& [name, status] : enableStatusMap) {
        // One table object serves all rows: fields 0 and 1, numbered in the order they were added,
        // are overwritten for each limit and then handed over. A row might read PL1:MSR, Yes. The
        // map keeps the rows sorted by name.
        enableTable->setFieldValue(0, name);
        enableTable->setFieldValue(1, status);
        container->addStaticTableRowInfo(enableTable);
    }
    return false;
}

void PowerLimitsImpl::debugDumpMetricEntityMap() const {
    // The lines below go through logFormatted, which is given no tag, so the level for this
    // component is tested once here. This also spares walking the maps when nothing would be
    // printed.
    if (!pwr::isLogEnabled(PW_LOG_LEVEL_INFO, kPowerLimitsLogTag)) {
        return;
    }
    pwr::logFormatted(PW_LOG_LEVEL_INFO, "INFO: \n");
    for (const auto& [metricKey, entry] : metricEntityMap) {
        pwr::logFormatted(PW_LOG_LEVEL_INFO, "INFO: %s: %s metric key entities\n",
                          "PowerLimitsImpl::debugDumpMetricEntityMap", metricKey.c_str());
        for (const auto& [name, entity] : entry.entities) {
            for (const auto& [bitId, range] : entity.bitRanges) {
                // An enable bit is a flag and takes no unit, so its line leaves out the scaler.
                if (bitId.find("BITS-ENABLE") != std::string::npos) {
                    pwr::logFormatted(PW_LOG_LEVEL_INFO, "INFO:     %s %s %s %hu:%hu\n", name.c_str(),
                                      entity.regId.c_str(), bitId.c_str(),
                                      static_cast<unsigned short>(range.high),
                                      static_cast<unsigned short>(range.low));
                } else {
                    pwr::logFormatted(PW_LOG_LEVEL_INFO, "INFO:     %s %s %s %hu:%hu, scaler = %llu\n",
                                      name.c_str(), entity.regId.c_str(), bitId.c_str(),
                                      static_cast<unsigned short>(range.high),
                                      static_cast<unsigned short>(range.low),
                                      static_cast<unsigned long long>(entity.scaler));
                }
            }
            if (entity.entityHandle == nullptr) {
                pwr::logFormatted(PW_LOG_LEVEL_INFO, "INFO:     Entity handle is NULL\n");
            }
        }
        pwr::logFormatted(PW_LOG_LEVEL_INFO, "INFO: \n");
    }
    for (const auto& [messageId, registers] : messageOrderMap) {
        // Message id 0 is shown as MSR and any other id as MMIO.
        pwr::logFormatted(PW_LOG_LEVEL_INFO, "INFO: Message order (%s): \n", messageId == 0 ? "MSR" : "MMIO");
        for (const std::string& regId : registers) {
            pwr::logFormatted(PW_LOG_LEVEL_INFO, "INFO:     %s\n", regId.c_str());
        }
        pwr::logFormatted(PW_LOG_LEVEL_INFO, "INFO: \n");
    }
    pwr::logFormatted(PW_LOG_LEVEL_INFO, "INFO: %s\n", getFunctionPointerKeys().c_str());
    pwr::logFormatted(PW_LOG_LEVEL_INFO, "INFO: \n");
    pwr::logFormatted(PW_LOG_LEVEL_INFO, "INFO: Enable Status (read at INIT):\n");
    for (const auto& [name, status] : enableStatusMap) {
        pwr::logFormatted(PW_LOG_LEVEL_INFO, "INFO:     %s %s\n", name.c_str(), status.c_str());
    }
    pwr::logFormatted(PW_LOG_LEVEL_INFO, "INFO: \n");
}
