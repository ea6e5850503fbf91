// The collectors that file their messages under the messages' read triggers, keep one
// temporary section without records of their own and hand the collection's start and stop
// times over in the collection data: the log-line and the command-output collectors. A
// continuous tick is a poll that hands over no record, only the interval's times.
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "config/input_msg.h"
#include "framework/driver_interface.h"
#include "framework/plugin.h"
#include "framework/system_metadata.h"
#include "plugins/core/collection/section_collector_frame.h"
#include "runtime/logging.h"

// Element: what is kept of one message; it has a pv_driver_msg member `message`.
template <class Element>
class TriggeredSectionCollector : public CollectorPlugin {
  public:
    static constexpr int kTriggerKinds = SectionCollectorFrame::kTriggerKinds;
    using TriggerElements = std::map<int, std::vector<Element>>;

    // The section's file name, its kind in the warnings of finalisation, and the INFO lines
    // after the messages were forgotten and after the section was written.
    struct SectionTexts {
        const char* fileName;
        const char* sectionKind;
        const char* clearedLine;
        const char* writtenLine;
    };

    // Every call starts from empty lists of names and triggers. 1 with messages filed, the
    // section open and the sources ready (openSources), 0 without any message filed, -1
    // when the section cannot be made or the sources fail.
    int configureCollector(const std::vector<pwr::InputMsg*>& messages, const pwr::SystemMetadata& system,
                           std::vector<pwr::Metadata*>&, const std::string& workingDirectory, const std::string&,
                           bool, const std::vector<pwr::PVClockSource*>&, const DryRunMap& dryRun,
                           uint32_t) override {
        // A dry run lists what the hardware collectors would read: this collector takes no part.
        if (!dryRun.empty()) {
            m_frame.clearMessageNames();
            m_triggerElements.clear();
            return 0;
        }
        if (!registerMessages(messages)) {
            return 0;
        }
        if (m_frame.open(workingDirectory, m_texts.fileName, system.continuousQuantum != 0) != 0) {
            return -1;
        }
        return openSources();
    }
    int continuousCollectionTick() override {
        const int result = pollCollection();
        m_frame.markTick();
        return result;
    }
    bool getContinuousResult(pwr::PVBuffer& buffer, CollectionData& data) override {
        return m_frame.handOver(buffer, data);
    }
    // Forgets the messages and writes the section out: 0, or 1 when it could not be written.
    int finalizeCollector(CollectionData& data) override {
        m_triggerElements.clear();
        PW_INFO("%s", m_texts.clearedLine);
        const bool written = m_frame.section().isOpen();
        if (!m_frame.finish(data, m_texts.sectionKind)) {
            return 1;
        }
        if (written) {
            PW_INFO("%s", m_texts.writtenLine);
        }
        return 0;
    }
    // Reads nothing.
    int doImmediateRead(const pwr::InputMsg*, std::vector<std::pair<std::string, std::string>>&) override {
        return 0;
    }
    using CollectorPlugin::doImmediateRead;

    const TriggerElements& getTriggerElements() const { return m_triggerElements; }

  protected:
    TriggeredSectionCollector(const char* uuid, SectionTexts texts) : CollectorPlugin(uuid), m_texts(texts) {}

    // Makes ready what the collector reads once its section is open: 1, or -1 after
    // discarding the section.
    virtual int openSources() { return 1; }

    // Forgets the names and elements of an earlier configuration, then adds the messages up
    // to the first null entry: true when any was filed under a trigger.
    bool registerMessages(const std::vector<pwr::InputMsg*>& messages) {
        m_frame.clearMessageNames();
        m_triggerElements.clear();
        for (const pwr::InputMsg* message : messages) {
            if (message == nullptr) {
                break;
            }
            addMessage(message);
        }
        return !m_triggerElements.empty();
    }
    // Files the message, or passes it over.
    virtual void addMessage(const pwr::InputMsg* message) = 0;

    // Takes the message's name and starts its element with the message's ids: false, with
    // the frame's ERROR line, when the name was taken already.
    bool startElement(const pwr::InputMsg* message, Element& element) {
        if (!m_frame.takeMessageName(message)) {
            return false;
        }
        element.message.plugin_id = static_cast<uint8_t>(message->getPluginID());
        element.message.metric_id = static_cast<uint8_t>(message->getMetricID());
        element.message.msg_id = static_cast<uint8_t>(message->getMsgID());
        return true;
    }
    // Files a copy of the element under each trigger kind of the mask.
    void fileUnderTriggers(const Element& element, uint8_t mask) {
        for (int kind = 0; kind < kTriggerKinds; ++kind) {
            if ((mask & (1u << kind)) != 0) {
                m_triggerElements[kind].push_back(element);
            }
        }
    }

    TriggerElements m_triggerElements;
    SectionCollectorFrame m_frame;

  private:
    SectionTexts m_texts;
};
