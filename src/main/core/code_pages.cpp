#include "code_pages.hpp"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <system_error>

#ifdef __linux__
#include <csignal>
#include <link.h>
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace ambly::code_pages {

#ifdef __linux__

namespace {

struct Segment {
    std::uintptr_t start;
    std::size_t length;
};

// Written once before the handler is installed, read only by the handler.
constexpr int kMaxSegments = 256;
Segment g_segments[kMaxSegments];
int g_count = 0;

bool has_text_relocations(const dl_phdr_info* info) {
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& ph = info->dlpi_phdr[i];
        if (ph.p_type != PT_DYNAMIC) continue;
        const auto* dyn = reinterpret_cast<const ElfW(Dyn)*>(info->dlpi_addr + ph.p_vaddr);
        for (; dyn->d_tag != DT_NULL; ++dyn) {
            if (dyn->d_tag == DT_TEXTREL) return true;
            if (dyn->d_tag == DT_FLAGS && (dyn->d_un.d_val & DF_TEXTREL)) return true;
        }
    }
    return false;
}

int note_segments(dl_phdr_info* info, std::size_t, void*) {
    // The program itself (empty name) is small; the vDSO has no file behind it.
    if (!info->dlpi_name || !info->dlpi_name[0] || std::strstr(info->dlpi_name, "linux-vdso")) return 0;
    if (has_text_relocations(info)) return 0;
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    for (int i = 0; i < info->dlpi_phnum && g_count < kMaxSegments; ++i) {
        const ElfW(Phdr)& ph = info->dlpi_phdr[i];
        if (ph.p_type != PT_LOAD || !(ph.p_flags & PF_X) || (ph.p_flags & PF_W)) continue;
        // Whole pages of the segment only: a page it shares with a neighbouring segment may hold
        // that segment's relocated data.
        const std::uintptr_t begin = info->dlpi_addr + ph.p_vaddr;
        const std::uintptr_t first = (begin + page - 1) & ~(page - 1);
        const std::uintptr_t end = (begin + ph.p_filesz) & ~(page - 1);
        if (end > first) g_segments[g_count++] = Segment{first, end - first};
    }
    return 0;
}

// The handler: one madvise per noted segment.
void on_release_signal(int) {
    for (int i = 0; i < g_count; ++i)
        ::madvise(reinterpret_cast<void*>(g_segments[i].start), g_segments[i].length, MADV_DONTNEED);
}

}  // namespace

int release_signal() { return SIGRTMAX - 2; }

int release_on_signal() {
    g_count = 0;
    ::dl_iterate_phdr(note_segments, nullptr);
    struct sigaction action {};
    action.sa_handler = on_release_signal;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    ::sigaction(release_signal(), &action, nullptr);
    return g_count;
}

void release_own() {
    std::FILE* smaps = std::fopen("/proc/self/smaps", "re");
    if (!smaps) return;
    char line[4096];
    unsigned long start = 0, end = 0;
    bool code = false;
    bool private_pages = false;
    while (std::fgets(line, sizeof line, smaps)) {
        unsigned long a = 0, b = 0;
        char perms[5] = {};
        if (std::sscanf(line, "%lx-%lx %4s", &a, &b, perms) == 3) {
            start = a;
            end = b;
            code = std::strcmp(perms, "r-xp") == 0 && std::strchr(line, '/') != nullptr;
            private_pages = false;
            continue;
        }
        if (!code) continue;
        unsigned long kb = 0;
        if (std::sscanf(line, "Private_Dirty: %lu kB", &kb) == 1 || std::sscanf(line, "Anonymous: %lu kB", &kb) == 1 ||
            std::sscanf(line, "Swap: %lu kB", &kb) == 1) {
            private_pages = private_pages || kb != 0;
        } else if (std::strncmp(line, "VmFlags:", 8) == 0) {
            // The last line of a mapping's entry.
            if (!private_pages) ::madvise(reinterpret_cast<void*>(start), end - start, MADV_DONTNEED);
            code = false;
        }
    }
    std::fclose(smaps);
}

std::vector<int> descendants_running(const std::string& program) {
    namespace fs = std::filesystem;
    std::error_code ec;
    const fs::path wanted = fs::canonical(program, ec);
    if (ec) return {};
    std::multimap<int, int> children;  // parent -> child
    for (const fs::directory_entry& entry : fs::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        // "pid (comm) state ppid ...": the command may hold spaces and parentheses.
        const auto close = text.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(text.substr(close + 1));
        char state = 0;
        int parent = 0;
        if (rest >> state >> parent) children.emplace(parent, std::stoi(name));
    }
    std::vector<int> found;
    std::vector<int> todo{static_cast<int>(::getpid())};
    while (!todo.empty()) {
        const int pid = todo.back();
        todo.pop_back();
        const auto [first, last] = children.equal_range(pid);
        for (auto it = first; it != last; ++it) {
            todo.push_back(it->second);
            const fs::path exe = fs::read_symlink("/proc/" + std::to_string(it->second) + "/exe", ec);
            if (!ec && exe == wanted) found.push_back(it->second);
        }
    }
    return found;
}

int release_all(const std::string& engine_program) {
    release_own();
    if (engine_program.empty()) return 0;
    int signalled = 0;
    for (const int pid : descendants_running(engine_program))
        if (::kill(pid, release_signal()) == 0) ++signalled;
    return signalled;
}

#else

int release_signal() { return 0; }
int release_on_signal() { return 0; }
void release_own() {}
std::vector<int> descendants_running(const std::string&) { return {}; }
int release_all(const std::string&) { return 0; }

#endif

}  // namespace ambly::code_pages
