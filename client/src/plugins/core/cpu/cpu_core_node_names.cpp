// Names for wakeup analysis: the recorded process and thread names, registered with the
// process manager, and the interrupt listing, whose rows fill the IRQ name table.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <sstream>
#include <string>

#include "framework/driver_interface.h"
#include "framework/path_value_pairs.h"
#include "plugins/core/cpu/cpu_node.h"
#include "runtime/line_reader.h"
#include "runtime/logging.h"
#include "runtime/process_manager.h"
#include "runtime/tokenizer.h"

// Registers the process before the thread that carries its pid, both under one name and one
// timestamp. When the process is refused the thread is not tried; when only the thread is refused,
// nothing here takes the process back.
int createProcessAndThread(uint64_t timestamp, int pid, int tid, const std::string& name) {
    if (pwr::ProcessManager::create(pwr::ProcessDescription(pid, timestamp, -1, name)) != 0) {
        return -1;
    }
    if (pwr::ProcessManager::create(pwr::ThreadDescription(tid, timestamp, pid, name)) != 0) {
        return -1;
    }
    return 0;
}

// The header line fixes the number of CPU columns, and the rows after it are cut by that count. A
// bad header gives -1 before a row is stored; an empty text has no header to fail on and gives 0.
int parseInterruptsFile(const std::string& text) {
    std::map<int, std::string>& irqNames = CPUCPStateConfig::instance().irqNames;
    std::istringstream lines(text);
    std::string line;
    bool header = true;
    std::size_t cpus = 0;
    while (std::getline(lines, line)) {
        pwr::LineReader::trim(line);
        const pwr::Tokenizer tokenizer(line, " \t");
        const std::vector<std::string>& tokens = tokenizer.get_all_tokens();
        if (header) {
            header = false;
            if (tokens.empty()) {
                PW_LOG_STREAM(PW_LOG_LEVEL_ERROR) << "Couldn't extract num cpus from header line " << line
                                                  << " of /proc/interrupts file!" << std::endl;
                return -1;
            }
            for (const std::string& token : tokens) {
                int cpu = 0;
                char rest = 0;
                // The trailing %c catches leftovers: "CPU12" converts one item and passes,
                // "CPU12x" converts two and is refused.
                if (std::sscanf(token.c_str(), "CPU%d%c", &cpu, &rest) != 1) {
                    PW_LOG_STREAM(PW_LOG_LEVEL_ERROR) << "Invalid token " << token << " found in header line "
                                                      << line << " of /proc/interrupts file!" << std::endl;
                    return -1;
                }
            }
            cpus = tokens.size();
            PW_LOG_STREAM(PW_LOG_LEVEL_DEBUG) << "OK, extracted # cpus = " << cpus << " from line " << line << std::endl;
            continue;
        }
        // A row needs its number, one count per CPU, one more column and at least one word of
        // name. With 2 CPUs, "19: 5 7 IO-APIC eth0" has 5 tokens, more than 4, and the name starts
        // at token 4.
        if (tokens.size() <= cpus + 2) {
            PW_LOG_STREAM(PW_LOG_LEVEL_DEBUG) << "Invalid line " << line << " found in /proc/interrupts file!" << std::endl;
            continue;
        }
        int irq = 0;
        char colon = 0;
        char rest = 0;
        // "19:" converts exactly two items, the number and the colon; "NMI:" converts none and
        // "19:x" three.
        if (std::sscanf(tokens[0].c_str(), "%d%c%c", &irq, &colon, &rest) != 2 || colon != ':') {
            continue;  // a named row, such as the non-maskable interrupts
        }
        std::string name;
        for (std::size_t i = cpus + 2; i < tokens.size(); ++i) {
            name += tokens[i];
            name += ' ';
        }
        pwr::LineReader::trim(name);
        pwr::LineReader::strip(name, ',');
        PW_LOG_STREAM(PW_LOG_LEVEL_DEBUG) << "IRQ #: " << irq << " ==> " << name << std::endl;
        // A number listed twice keeps the name of its last row.
        irqNames[irq] = name;
    }
    return 0;
}

// The names are registered as of the collection start. A refused name ends the walk: the earlier
// ones stay registered, and pid 0 is not added.
int CPUCoreNode::processProcessNames(const pv_driver_msg* message) {
    std::map<std::string, std::string> pairs;
    if (pwr::parsePathValuePairs(message->payload, message->payload_len, pairs) != 0) {
        PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kCpuCPStateLogTag, "WARNING: couldn't parse file payload!");
        return -1;
    }
    for (const auto& [path, value] : pairs) {
        const pwr::Tokenizer tokenizer(path, "/");
        const std::vector<std::string>& tokens = tokenizer.get_all_tokens();
        if (tokens.size() < 4) {
            PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kCpuCPStateLogTag,
                       "WARNING: name path %s holds no process and thread id; ignoring it", path.c_str());
            continue;
        }
        // With the path split into proc, 812, task, 815 and comm, the process is 812 and the
        // thread 815. Base 0 also accepts hex and octal spellings, and text without a number gives
        // 0.
        const int pid = static_cast<int>(std::strtoul(tokens[1].c_str(), nullptr, 0));
        const int tid = static_cast<int>(std::strtoul(tokens[3].c_str(), nullptr, 0));
        PW_LOG_STREAM_TAG(PW_LOG_LEVEL_DEBUG, kCpuCPStateLogTag)
            << "path = " << path << ", PID = " << pid << ", TID = " << tid << ", name = " << value << std::endl;
        if (createProcessAndThread(m_collectionStartTSC, pid, tid, value) != 0) {
            return -1;
        }
    }
    if (createProcessAndThread(m_collectionStartTSC, 0, 0, "swapper") != 0) {
        return -1;
    }
    PW_LOG_TAG(PW_LOG_LEVEL_DEBUG, kCpuCPStateLogTag, "DEBUG: added swapper!");
    return 0;
}

int CPUCoreNode::processIrqNames(const pv_driver_msg* message) {
    std::map<std::string, std::string> pairs;
    if (pwr::parsePathValuePairs(message->payload, message->payload_len, pairs) != 0) {
        PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kCpuCPStateLogTag, "WARNING: couldn't parse file payload!");
        return -1;
    }
    // parseInterruptsFile takes one listing, so a count other than one is refused; the path of the
    // pair is not looked at.
    if (pairs.size() != 1) {
        PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kCpuCPStateLogTag,
                   "WARNING: invalid number (%zu) of path <-> value pairs found while parsing IRQ mappings!",
                   pairs.size());
        return -1;
    }
    return parseInterruptsFile(pairs.begin()->second);
}
