/*
 * Ties the clean-up of one run to a scope: the constructor takes a mark from the shared id
 * registry, and the destructor ends the metric run, releases the writer stream and then releases
 * what was registered since the mark.
 */
#include "controller/host_run.h"

#include "controller/controller.h"
#include "controller/managers.h"
#include "controller/metric_manager.h"
#include "controller/writer_manager.h"
#include "runtime/unique_id.h"

HostRun::HostRun(Controller& controller)
    : controller(controller), mark(pwr::UniqueIdRegistry::getInstance()->mark()) {}

HostRun::~HostRun() {
    // The plug-ins' containers name the handles and the stream: they go first.
    if (MetricManager* metrics = controller.getMetricManager()) {
        metrics->endRun();
    }
    if (WriterManager* writers = controller.getWriterManager()) {
        writers->releaseStream();
    }
    pwr::UniqueIdRegistry::getInstance()->releaseSince(mark);
}
