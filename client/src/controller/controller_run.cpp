// Configuration, collection and post-processing of a run. The collection engine and the
// metric engine are not part of this build yet: a run ends with an error that says so.
#include "controller/controller.h"
#include "runtime/logging.h"

int Controller::configure(pwr::SystemMetadata&, RunOptions&) {
    PW_ERROR("ERROR: collection and post-processing are not available yet in this build of pavrit\n");
    return -1;
}


int Controller::postProcess(RunOptions&, std::vector<std::string>&) {
    PW_ERROR("ERROR: post-processing is not available yet in this build of pavrit\n");
    return -1;
}
