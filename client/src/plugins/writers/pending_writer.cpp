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
    return 1;
}

JSONWriter::JSONWriter()
    : PendingWriter("2e820d9e-2f9e-4cdb-a81d-056273a7a392", {}, "json",
                    "Write data trace file (.pvjson) in JSON format for visualization with Lumeric", ".pvjson",
                    true, false) {}

BinaryWriter::BinaryWriter()
    : PendingWriter("c3b1f91c-4a80-11e9-8261-001e67ca31ce", {}, "bin",
                    "Write data in a proprietary binary format (.pvbin) for consumption by the Pavrit API",
                    ".pvbin", true, true) {}
