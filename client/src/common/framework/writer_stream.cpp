#include "framework/writer_stream.h"

#include "runtime/logging.h"
#include "runtime/writer_message.h"

int WriterStream::pushMessage(pwr::WriterMessage&) {
    // No writer set is attached to this stream: the message is refused untouched.
    PW_WARNING("WARNING: No plugins setup for stream\n");
    return -1;
}

int WriterStream::pushMessage(const pwr::Metric* metric) {
    if (metric == nullptr) {
        PW_WARNING("WARNING: Error pushing null Metric object to Writer stream.\n");
        return 1;
    }
    PW_WARNING("WARNING: No plugins setup for writer stream.\n");
    return 1;
}
