/*
 * Builds link messages in two steps: one function returns a message with its ids, processor choice
 * and read triggers set but no operation in it, and the other appends a single register read, so
 * several registers take several calls.
 */
#include "plugins/platform/link/link_messages.h"

#include "config/input_msg.h"
#include "hw_operations/register_operations.h"

std::unique_ptr<pwr::InputMsg> newLinkMessage(const char* name, int sid, int metricId, int msgId, bool tracepoint) {
    auto message = std::make_unique<pwr::InputMsg>(name);
    message->setPluginID(sid);
    message->setMetricID(metricId);
    message->setMsgID(msgId);
    message->setCPUString("ANY");
    if (tracepoint) {
        message->addReadTrigger("TRACEPOINT");
        message->addTracepointName("CS-IR-SEPARATE");
    } else {
        for (const char* trigger : {"BEGIN", "END", "POLL"}) {
            message->addReadTrigger(trigger);
        }
    }
    return message;
}

void addMMIOReadOperation(pwr::InputMsg& message, uint64_t address) {
    auto* read = new MMIOOperation(address);
    read->setSize(4);
    message.addOperation(read);
}
