/*
 * Collects the reasons why a result is incomplete and carries them from file to file. store()
 * turns them into one collector record among the result's metadata; takeStored() pulls such
 * records out again and puts their causes back. announce() joins the causes into one line for the
 * log and, when a plug-in environment exists, for its message queue.
 */
#include "plugins/core/results/result_loss.h"

#include "framework/metadata.h"
#include "framework/plugin_environment.h"
#include "runtime/logging.h"

void ResultLoss::append(const ResultLoss& other) {
    m_causes.insert(m_causes.end(), other.m_causes.begin(), other.m_causes.end());
}

std::string ResultLoss::text() const {
    std::string text;
    for (const std::string& cause : m_causes) {
        text += (text.empty() ? "" : "; ") + cause;
    }
    return text;
}

void ResultLoss::announce(const std::string& resultPath) const {
    if (m_causes.empty()) {
        return;
    }
    const std::string line = "the result " + resultPath + " is incomplete: " + text();
    PW_ERROR("WARNING: %s\n", line.c_str());
    if (g_pluginEnvironment != nullptr) {
        g_pluginEnvironment->queueMessage(("WARNING: " + line).c_str());
    }
}

namespace {
constexpr const char* kLossKey = pwr::kResultLossKey;

bool isLossRecord(const pwr::Metadata* record) {
    const auto* collector = dynamic_cast<const pwr::CollectorMetadata*>(record);
    if (collector == nullptr || collector->getName() != "DATA-FILE" || collector->getValues().empty()) {
        return false;
    }
    // One foreign key, such as the name of a session log, keeps the record out of takeStored().
    // Empty records are turned away above because this loop would accept them.
    for (const auto& [key, value] : collector->getValues()) {
        if (key != kLossKey && key != pwr::kEventsWholeKey) {
            return false;
        }
    }
    return true;
}
}  // namespace

void ResultLoss::store(std::vector<pwr::Metadata*>& metadata) const {
    if (m_causes.empty()) {
        return;
    }
    // Each cause becomes a pair of its own under the same key. The record is handed over to the
    // vector; takeStored() deletes it.
    auto* record = new pwr::CollectorMetadata("DATA-FILE");
    for (const std::string& cause : m_causes) {
        record->addValue(kLossKey, cause);
    }
    if (m_eventsWhole) {
        record->addValue(pwr::kEventsWholeKey, "1");
    }
    metadata.push_back(record);
}

void ResultLoss::takeStored(std::vector<pwr::Metadata*>& metadata) {
    std::vector<std::string> stored;
    bool storedWhole = false;
    for (pwr::Metadata*& record : metadata) {
        if (!isLossRecord(record)) {
            continue;
        }
        for (const auto& [key, value] : static_cast<const pwr::CollectorMetadata*>(record)->getValues()) {
            if (key == pwr::kEventsWholeKey) {
                storedWhole = true;
            } else {
                stored.push_back(value);
            }
        }
        // The slot is only nulled here and erased after the loop, so the vector does not change
        // while it is walked.
        delete record;
        record = nullptr;
    }
    std::erase(metadata, nullptr);
    // Must come before the insert below: m_causes still holds only the losses of this read.
    if (!stored.empty()) {
        // The stored losses' mark holds while reading this file lost no event: a loss of its
        // own may have cost events unless its reader said otherwise.
        m_eventsWhole = storedWhole && (m_causes.empty() || m_eventsWhole);
    }
    m_causes.insert(m_causes.begin(), stored.begin(), stored.end());
}
