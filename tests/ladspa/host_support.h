// Running host programs for the plugin tests: each in a work folder of its
// own, with the plugin's folder on LADSPA_PATH.
#pragma once

#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "ladspa_support.h"

namespace ovu_ladspa_test {

namespace fs = std::filesystem;

inline const std::string kPluginDir = fs::path(OVU_LADSPA_PLUGIN).parent_path().string();
inline const std::string kElement = "ladspa-ovu-ladspa-so-ovu-beamformer";

inline std::string quote(const std::string& s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

inline std::string read_text(const std::string& path) {
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// Runs argv with the plugin's folder on LADSPA_PATH (and, for an
// instrumented plugin, the sanitizer runtimes preloaded); output and errors
// go to log. Returns the exit status, or -1 when killed.
inline int run_host(const std::vector<std::string>& argv, const std::string& work, const std::string& log) {
    std::string cmd = "env LADSPA_PATH=" + quote(kPluginDir) + " GST_REGISTRY=" + quote(work + "/gst-registry.bin") +
                      " GST_REGISTRY_FORK=no";
    if (std::string(OVU_LADSPA_PRELOAD) != "")
        cmd += " LD_PRELOAD=" + quote(OVU_LADSPA_PRELOAD) + " ASAN_OPTIONS=detect_leaks=0:verify_asan_link_order=0";
    cmd += " timeout 100";
    for (const std::string& a : argv) cmd += " " + quote(a);
    cmd += " >" + quote(log) + " 2>&1";
    const int status = std::system(cmd.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline std::string work_dir(const std::string& name) {
    const std::string dir = std::string(OVU_LADSPA_WORK) + "/" + name;
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

// The latency the plugin reports at a rate.
inline float reported_latency(uint32_t rate) {
    Plugin p;
    Instance inst(p, rate);
    inst.d->activate(inst.h);
    inst.process(Interleaved(4 * 10, 0), 10);
    return inst.latency;
}

}  // namespace ovu_ladspa_test
