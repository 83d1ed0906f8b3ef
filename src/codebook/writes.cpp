// Writing the trainer's files whole, and removing what writers killed mid-write left behind.
#include "codebook/codebook.hpp"

#include "support/imports.hpp"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <filesystem>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <system_error>

namespace codebook {

using namespace py::literals;
using support::from;
using support::import;

namespace fs = std::filesystem;

namespace {

// NOTE [complete files only]
// Every later run trusts any chunk, normalisation file or checkpoint that exists (it skips
// the work, or reads the file back), so a truncated file left by a run killed mid-write
// would be skipped over or fail every run after it. Each file is therefore written into a
// private temporary directory beside it, under its final name (a writer such as the SAE's
// `save` may derive more files from that name, a config beside the weights, a format from
// the suffix); then every file written there is flushed to disk and renamed into place, the
// one under the final name last, so whoever finds that one finds the rest beside it. The
// directory is named ".<final name>.<process id>.tmp": no chunk pattern matches it, two
// processes never share one, and NOTE [stale temporaries] can tell whose it is. A write that
// fails removes it; one killed outright leaves it for a later run to remove.

// NOTE [stale temporaries]
// Before a stage writes into one of its directories, it removes the temporaries that dead
// writers left there (up to a chunk's 77 MB each); so does a training that skips a layer
// whose checkpoint exists, since a kill during a checkpoint rewrite leaves its temporary
// beside a checkpoint that every later run skips for. Only entries named exactly as ours are
// (".", a chunk, normalisation or checkpoint name, ".", a process id, ".tmp"), and only when
// that process cannot be writing any more: it is gone; it belongs to another user (a writer
// of ours runs as us); or it is this process, which knows which of its temporaries are open.
// A live process of ours keeps its temporaries, even when its id now belongs to another
// program: two trainers may share these directories, and a leftover whose id was reused is
// removed by a run after that program ends.

std::string temporary_name(const std::string& name) { return "." + name + "." + std::to_string(getpid()) + ".tmp"; }

// The names of this process's temporaries being written now; touched with the GIL held.
std::set<std::string>& temporaries_in_use() {
    static std::set<std::string> names;
    return names;
}

class InUse {
public:
    explicit InUse(std::string name) : name_(std::move(name)) { temporaries_in_use().insert(name_); }
    ~InUse() { temporaries_in_use().erase(name_); }
    InUse(const InUse&) = delete;
    InUse& operator=(const InUse&) = delete;

private:
    std::string name_;
};

// The process id in the name of one of our temporaries, or nothing for any other name.
std::optional<pid_t> temporary_owner(const std::string& name) {
    static const std::regex temporary(R"(\.(.+)\.([1-9]\d{0,9})\.tmp)");
    std::smatch parts;
    if (!std::regex_match(name, parts, temporary) || !is_trainer_file_name(parts[1].str())) return std::nullopt;
    const long long pid = std::stoll(parts[2].str());
    if (pid > INT_MAX) return std::nullopt;
    return static_cast<pid_t>(pid);
}

bool abandoned(const std::string& name, pid_t owner) {
    if (owner == getpid()) return !temporaries_in_use().contains(name);
    if (kill(owner, 0) == 0) return false;
    return errno == ESRCH || errno == EPERM;
}

fs::path native_path(const py::handle& path) { return std::string(py::bytes(from("os", "fsencode")(path))); }

// A file, or a directory with everything in it; an entry that is already gone is no error.
void remove_quietly(const fs::path& entry) {
    std::error_code ignored;
    fs::remove_all(entry, ignored);
}

// fsync: a rename must not reach the disk before the data it names.
void flush_to_disk(const py::handle& path) {
    py::handle os = import("os");
    py::object descriptor = os.attr("open")(path, os.attr("O_RDONLY"));
    try {
        os.attr("fsync")(descriptor);
    } catch (py::error_already_set&) {
        os.attr("close")(descriptor);
        throw;
    }
    os.attr("close")(descriptor);
}

}  // namespace

void write_complete(const py::object& path, const std::function<void(const py::object&)>& write) {
    const std::string name = py::str(path.attr("name"));
    const std::string private_name = temporary_name(name);
    const py::object directory = path.attr("parent");
    const py::object temporary = directory.attr("joinpath")(private_name);
    const fs::path temporary_on_disk = native_path(temporary);
    const InUse in_use(private_name);
    temporary.attr("mkdir")("mode"_a = 0700);
    try {
        write(temporary.attr("joinpath")(name));
        const py::object replace = from("os", "replace");
        py::object final_file = py::none();
        for (py::handle produced : py::list(temporary.attr("iterdir")())) {
            flush_to_disk(produced);
            if (py::str(produced.attr("name")).cast<std::string>() == name)
                final_file = py::reinterpret_borrow<py::object>(produced);
            else
                replace(produced, directory.attr("joinpath")(produced.attr("name")));
        }
        if (!final_file.is_none()) replace(final_file, path);
        temporary.attr("rmdir")();
    } catch (...) {
        remove_quietly(temporary_on_disk);
        throw;
    }
}

void save_tensors(const Globals& globals, const py::object& value, const py::object& path) {
    write_complete(path, [&](const py::object& target) { globals["torch"].attr("save")(value, target); });
}

void remove_stale_temporaries(const py::object& directory) {
    std::error_code error;
    for (fs::directory_iterator entry(native_path(directory), error), end; !error && entry != end;
         entry.increment(error)) {
        const std::string name = entry->path().filename().string();
        const std::optional<pid_t> owner = temporary_owner(name);
        if (owner && abandoned(name, *owner)) remove_quietly(entry->path());
    }
}

void prepare_directory(const py::object& directory) {
    directory.attr("mkdir")("parents"_a = true, "exist_ok"_a = true);
    remove_stale_temporaries(directory);
}

}  // namespace codebook
