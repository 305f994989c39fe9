// verify_job.cpp - "Tramelino verificar DIR": an archive checked years
// later without a printer: its manifest, every checksum, each stitched
// reading against its parts, and the trail naming each reading.
#include "cli/archive_job.h"

#include <cstring>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "cli/job_face.h"
#include "core/audit.h"
#include "core/output.h"
#include "core/parts_folder.h"
#include "core/sha256.h"
#include "posix_io.h"

namespace {

// ---- verificar ------------------------------------------------------------------------------------

struct Verdict {
    FILE *out;
    std::vector<std::string> failed;
    // Each check prints one ok or FALHA line to out; failed collects the file blamed for each
    // failure, possibly repeated, for the closing summary.
    void check(bool holds, const std::string &what, const std::string &file) {
        put_result(out, std::string(holds ? "ok     " : "FALHA  ") + what + "\n");
        if (!holds) failed.push_back(file);
    }
};

// A sha256sum-format list, checked against the files beside it.
void check_sums(Verdict &verdict, const std::filesystem::path &root, const std::string &list, const std::string &label,
                std::set<std::string> *listed = nullptr) {
    // Names in a list are relative to the list's own folder, so a list inside a parts folder names
    // its parts from there.
    const std::filesystem::path where = (root / list).parent_path();
    int error = 0;
    const posix_io::SmallFile text = posix_io::read_small_file((root / list).string(), kJobFileLimit, posix_io::Links::refuse);
    if (!text) {
        verdict.check(false, label + ": " + list + " nao pode ser lido", list);
        return;
    }
    std::istringstream in(text.text);
    std::size_t count = 0;
    for (std::string line; std::getline(in, line);) {
        if (line.empty()) continue;
        ++count;
        // A sha256sum line is 64 hex digits, two separator characters, then the name from column
        // 66; a shorter line leaves a truncated hex or an empty name.
        const std::string hex = line.substr(0, std::min<std::size_t>(64, line.size()));
        const std::string name = line.size() > 66 ? line.substr(66) : "";
        // The shown name is relative to the archive root: name "p1" in
        // "historico/x.partes/SHA256SUMS" shows as "historico/x.partes/p1", so run_verify can
        // match it against listed.
        const std::string shown = std::filesystem::relative(where / name, root).string();
        if (listed) listed->insert(shown);
        const std::optional<std::string> sha = file_sha256(where.string(), name, error);
        verdict.check(sha && *sha == hex, label + ": " + shown + (sha ? "" : " (ausente)"), shown);
    }
    // A list with no non-empty line is itself a failure, blamed on the list.
    if (count == 0) verdict.check(false, label + ": " + list + " vazio", list);
}

// A reading in parts equals its parts, one after another: those of its
// latest folder in historico/.
void check_stitch(Verdict &verdict, const std::filesystem::path &root, const char *reading, const std::string &sha) {
    int error = 0;
    const std::string parts = parts_folder_name(reading);
    std::string latest;
    // Among the history folders ending in "-" and the parts folder name, the lexicographically
    // greatest path is kept, minus the trailing "/" and list name; with none, the reading was not
    // taken in parts and nothing is checked.
    for (const std::string &name : archive_files(root.string())) {
        const std::string tail = "-" + parts + "/" + kPartsSums;
        if (name.starts_with(std::string(kHistoryDirectory) + "/") && name.ends_with(tail))
            latest = std::max(latest, name.substr(0, name.size() - std::strlen(kPartsSums) - 1));
    }
    if (latest.empty()) return;
    std::set<std::string> names;
    // A set sorts the names, and that order is the order the parts are joined in; repeated names
    // count once.
    for (const auto &[name, hex] : read_sums((root / latest / kPartsSums).string())) names.insert(name);
    Sha256 joined;
    // An empty list counts as not whole; once a part cannot be hashed, && skips reading the rest.
    bool whole = !names.empty();
    for (const std::string &name : names) {
        whole = whole && file_sha256((root / latest).string(), name, error, [&](std::string_view chunk) {
            joined.update(chunk.data(), chunk.size());
            return true;
        }).has_value();
    }
    verdict.check(whole && joined.hex() == sha,
                  std::string("costura: ") + reading + " = " + std::to_string(names.size()) + " partes de " + latest,
                  reading);
}

// One of the four readings: there, named by the trail, and, when it was
// taken in parts, equal to them.
void check_reading(Verdict &verdict, const std::filesystem::path &root, const std::string &log, const char *reading) {
    int error = 0;
    const std::optional<std::string> sha = file_sha256(root.string(), reading, error);
    if (!sha) {
        verdict.check(false, std::string("leitura: ") + reading + " ausente", reading);
        return;
    }
    // The trail names it: a completed line with its file and its SHA-256.
    bool named = false;
    std::istringstream in(log);
    // The first line with the completed marker, the quoted file name and the file's own hash at
    // its end settles it; a failure here is blamed on kCaptureLog.
    for (std::string line; !named && std::getline(in, line);)
        named = line.find(" resultado=concluida ") != std::string::npos &&
                line.find(std::string(" arquivo=\"") + reading + "\" ") != std::string::npos &&
                line.ends_with(" sha256=" + *sha);
    verdict.check(named, std::string("leituras.log: ") + reading, kCaptureLog);
    check_stitch(verdict, root, reading, *sha);
}

}  // namespace

int run_verify(const std::vector<std::string> &words, const JobStreams &streams) {
    // Exactly one word is taken, neither empty nor an option; a lone "-" passes as a folder name.
    if (words.size() != 1 || words[0].empty() || (words[0].size() > 1 && words[0][0] == '-'))
        return archive_usage(streams, "verificar aceita um parametro: a pasta do arquivo");
    const std::filesystem::path root = words[0];
    std::error_code error_code;
    // A folder without the manifest or the job file is refused before any check; error_code keeps
    // the filesystem queries from throwing.
    if (!std::filesystem::is_directory(root, error_code) ||
        !std::filesystem::is_regular_file(root / kArchiveManifest, error_code) ||
        !std::filesystem::is_regular_file(root / kArchiveJobFolder / kPartsJob, error_code)) {
        say(streams.err, "Tramelino: " + words[0] + " nao e um arquivo concluido do Tramelino (falta a pasta, " +
                             kArchiveManifest + " ou " + kArchiveJobFolder + "/" + kPartsJob + ").\n");
        return kExitUsage;
    }
    Verdict verdict{streams.out, {}};
    // The manifest: every line's file, and no file left out.
    std::set<std::string> listed;
    // The manifest is checked both ways: every listed file against its hash, and every archive
    // file against the listed names.
    check_sums(verdict, root, kArchiveManifest, "manifesto", &listed);
    for (const std::string &name : archive_files(root.string()))
        if (!listed.count(name)) verdict.check(false, "manifesto: " + name + " nao consta de SHA256SUMS", name);
    // Every ".sha256" and every parts folder's SHA256SUMS.
    for (const std::string &name : archive_files(root.string())) {
        if (name.ends_with(".sha256")) check_sums(verdict, root, name, "checksum");
        else if (name.ends_with(std::string(".partes/") + kPartsSums)) check_sums(verdict, root, name, "partes");
    }
    const std::string log = posix_io::read_small_file((root / kCaptureLog).string(), kJobFileLimit, posix_io::Links::refuse).text;
    // The four reading names are fixed; each is looked up at the archive root.
    for (const char *reading : {"leiturax.txt", "leiturap.txt", "leituramf.txt", "leituramfd.txt"})
        check_reading(verdict, root, log, reading);
    if (verdict.failed.empty()) {
        put_result(streams.out, "Arquivo integro: " + words[0] + "\n");
        return kExitCompleted;
    }
    // A file that failed several checks is named once, in sorted order.
    std::sort(verdict.failed.begin(), verdict.failed.end());
    verdict.failed.erase(std::unique(verdict.failed.begin(), verdict.failed.end()), verdict.failed.end());
    std::string named;
    for (const std::string &file : verdict.failed) named += (named.empty() ? "" : ", ") + file;
    put_result(streams.out, "Arquivo com falhas: " + words[0] + " (" + named + ")\n");
    return kExitNotCompleted;
}
