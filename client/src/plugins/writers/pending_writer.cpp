/*
 * Keeps a format in the catalogue while refusing to produce it: the constructor registers the
 * capability, openOutput reports the format's name and fails, and a concrete writer only supplies
 * its identity, table classes and help text.
 */
#include "plugins/writers/pending_writer.h"

#include "runtime/logging.h"

PendingWriter::PendingWriter(const std::string& uuid, const std::set<pwr::TableClass>& tables,
                             const std::string& name, const std::string& help, const std::string& suffix,
                             bool continuous, bool hidden)
    : WriterPlugin(uuid), m_name(name) {
    auto* capability = new pwr::WriterPluginCapability(tables, name, help, suffix, continuous);
    if (hidden) {
        capability->setHidden();
    }
    addCapability(capability);
}

int PendingWriter::openOutput(const std::string&, bool) {
    PW_ERROR("ERROR: The output format %s is not available yet in this build\n", m_name.c_str());
    return 1;
}

int PendingWriter::closeOutput() {
    // No output exists to be finished, since openOutput creates none, so closing reports failure
    // as well.
    return 1;
}

ZelvoWriter::ZelvoWriter()
    : PendingWriter("f245366a-c403-478b-aae5-649269da17c7", {3, 4, 5, 6, 7, 8, 9}, "zelvo",
                    "Write data trace file (.pwr) in import format for visualization with Vexel Zelvo", ".pwr",
                    false, false) {}
