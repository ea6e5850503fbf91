// The exported parts of the interfaces: constructors, copies and destructors, so that their
// virtual tables and type information live in the library. No interface holds data, so a
// copy copies nothing.
#include "pavrit/api.h"

Info::Info() = default;
Info::Info(const Info&) {}
Info& Info::operator=(const Info&) {
    return *this;
}
Info::~Info() {}

FeatureInfo::FeatureInfo() = default;
FeatureInfo::FeatureInfo(const FeatureInfo& other) : Info(other) {}
FeatureInfo& FeatureInfo::operator=(const FeatureInfo&) {
    return *this;
}
FeatureInfo::~FeatureInfo() {}

OutputformatInfo::OutputformatInfo() = default;
OutputformatInfo::OutputformatInfo(const OutputformatInfo& other) : Info(other) {}
OutputformatInfo& OutputformatInfo::operator=(const OutputformatInfo&) {
    return *this;
}
OutputformatInfo::~OutputformatInfo() {}

SystemInfo::SystemInfo() = default;
SystemInfo::SystemInfo(const SystemInfo& other) : Info(other) {}
SystemInfo& SystemInfo::operator=(const SystemInfo&) {
    return *this;
}
SystemInfo::~SystemInfo() {}

CollectionInfo::CollectionInfo() = default;
CollectionInfo::CollectionInfo(const CollectionInfo&) {}
CollectionInfo::CollectionInfo(CollectionInfo&&) noexcept {}
CollectionInfo& CollectionInfo::operator=(const CollectionInfo&) {
    return *this;
}
CollectionInfo& CollectionInfo::operator=(CollectionInfo&&) noexcept {
    return *this;
}
CollectionInfo::~CollectionInfo() = default;

APIHandle::APIHandle() = default;
APIHandle::APIHandle(const APIHandle&) {}
APIHandle& APIHandle::operator=(const APIHandle&) {
    return *this;
}
APIHandle::~APIHandle() {}

namespace pwr::lib {
MetricData::~MetricData() {}
DataDescription::~DataDescription() {}
Metadata::~Metadata() {}
DataBundle::~DataBundle() {}
}  // namespace pwr::lib
