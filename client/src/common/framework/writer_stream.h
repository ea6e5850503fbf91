// The one delivery channel from metric plug-ins, metric containers, the data model and the
// front end to every active writer plug-in. The writer manager owns the stream and
// registers it in the plug-in environment; everything else only pushes messages into it.
//
// This declares what the data model calls on the stream today: the delivery of a writer
// message. The writer set and its delivery belong with the writer plug-ins.
#pragma once

namespace pwr {
class Metric;
class WriterMessage;
}  // namespace pwr

class WriterStream {
  public:
    WriterStream(const WriterStream&) = default;
    WriterStream& operator=(const WriterStream&) = default;

    // Delivers a writer message to every writer, synchronously; the sender keeps the
    // message. 0 on success, -1 (with a warning) when the stream has no writers.
    virtual int pushMessage(pwr::WriterMessage& message);
    // Hands a metric container, with the data point it is delivering, to every writer.
    // 0 on success; 1 with a warning for a null metric, a stream without writers or a
    // writer that fails.
    virtual int pushMessage(const pwr::Metric* metric);

  protected:
    friend class WriterManager;

    WriterStream() = default;
    virtual ~WriterStream() = default;
};
