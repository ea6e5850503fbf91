// The front of the immediate hardware reads and writes (--read, --write): a request is an
// operation name, optionally followed by ':' and key=value items separated by ','. Each
// request runs once through the collector manager; a read prints its results on standard
// error.
#pragma once
#include <map>
#include <string>
#include <vector>

#include "framework/system_metadata.h"

class CollectorManager;

// Splits the request into the operation and its parameters (a repeated key keeps its last
// value). False for an empty request and for an item without '=', an empty key or an empty
// value (the last three with a warning).
bool parseImmediateRequest(const std::string& request, std::string& operation,
                           std::map<std::string, std::string>& params);

// Runs every request in order; a request that is invalid or fails is reported at ERROR and
// the next one runs. 0 when all succeeded, else -1.
int runImmediateReads(CollectorManager& manager, const std::vector<std::string>& requests,
                      const pwr::SystemMetadata& metadata);
int runImmediateWrites(CollectorManager& manager, const std::vector<std::string>& requests,
                       const pwr::SystemMetadata& metadata);
