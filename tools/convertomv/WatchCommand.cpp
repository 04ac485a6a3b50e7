// `convertomv watch`: cuts a container into CDN files when they are missing or older than it, then
// serves the web player with that container's index and pieces on the loopback address, with
// byte ranges, so that the player fetches only the tiles in view. Only those files are served:
// no listing, no other path, GET and HEAD only.
#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#include <shellapi.h>
#else
#include <csignal>
#include <pthread.h>
#include <spawn.h>
#include <sys/wait.h>
#endif

#include "CdnFiles.h"
#include "Cli.h"
#include "Watch.h"
#include "container/ContainerReader.h"

#if !defined(_WIN32)
extern char** environ;
#endif

namespace cli {

namespace fs = std::filesystem;

fs::path ProgramPath() {
#if defined(_WIN32)
    wchar_t name[32768];
    const DWORD n = GetModuleFileNameW(nullptr, name, 32768);
    return n > 0 && n < 32768 ? fs::path(std::wstring(name, n)) : fs::path();
#else
    std::error_code ec;
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    return ec ? fs::path() : self;
#endif
}

fs::path PlayerFolder() {
    const fs::path self = ProgramPath();
    if (self.empty()) return {};
    const fs::path here = self.parent_path();
    std::error_code ec;
    for (const fs::path& candidate : {here / ".." / ".." / "web", here / ".." / "share" / "convertomv" / "web"})
        if (fs::is_regular_file(candidate / "index.html", ec)) return fs::weakly_canonical(candidate, ec);
    return {};
}

std::string ShellWord(const std::string& text) {
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

std::string UrlPath(const fs::path& relative) {
    std::string out;
    const std::u8string text = relative.generic_u8string();
    for (const char8_t unit : text) {
        const unsigned char c = static_cast<unsigned char>(unit);
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '/') {
            out += static_cast<char>(c);
        } else {
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%02X", c);
            out += hex;
        }
    }
    return out;
}

namespace {

constexpr int kDefaultPort = 8000;

// The CDN files of the container: the index and one piece per batch of its directory.
struct CdnSet {
    fs::path index;
    std::vector<fs::path> pieces;
};

CdnSet CdnSetOf(const std::string& container, const ContainerReader& reader, const std::string& suffix) {
    CdnSet set{fs::u8path(CdnIndexOf(container, suffix)), {}};
    const ContainerHeader& h = reader.Header();
    for (size_t b = 0; b < reader.Directory().size(); ++b)
        set.pieces.push_back(fs::u8path(CdnPieceOf(container, h.iFaceTiles, h.iStereo, b, suffix)));
    return set;
}

// Every file of the set is there and none is older than the container (a container rebuilt with
// new sound or subtitles after its packaging needs new pieces).
bool UpToDate(const std::string& container, const CdnSet& set) {
    std::error_code ec;
    const auto made = fs::last_write_time(fs::u8path(container), ec);
    if (ec) return false;
    std::vector<fs::path> files = set.pieces;
    files.push_back(set.index);
    for (const fs::path& file : files) {
        if (!fs::is_regular_file(file, ec)) return false;
        const auto written = fs::last_write_time(file, ec);
        if (ec || written < made) return false;
    }
    return true;
}

const char* ContentType(const fs::path& file) {
    const std::string ext = file.extension().string();
    if (ext == ".html") return "text/html; charset=utf-8";
    if (ext == ".js" || ext == ".mjs") return "text/javascript; charset=utf-8";
    if (ext == ".css") return "text/css; charset=utf-8";
    return "application/octet-stream";
}

// Answers with the file as it is at the time of the request. One byte range ("a-b", "a-" or
// "-n") gives 206 with that part, several ranges the whole file (HTTP lets a server ignore them),
// a range that starts past the end 416. The ranges are taken here rather than by httplib, which
// (0.11) announces the asked length even where the file ends sooner.
void ServeFile(const fs::path& file, const httplib::Request& req, httplib::Response& res) {
    std::error_code ec;
    const bool regular = fs::is_regular_file(file, ec);
    const uintmax_t size = regular ? fs::file_size(file, ec) : 0;
    if (!regular || ec) {
        res.status = 404;
        res.set_content("not found\n", "text/plain");
        return;
    }
    res.set_header("Cache-Control", "no-store");
    res.set_header("Accept-Ranges", "bytes");
    uintmax_t start = 0, length = size;
    if (req.ranges.size() == 1) {
        const auto [first, last] = req.ranges.front();
        bool satisfiable = size > 0;
        if (first < 0) {  // the last n bytes
            satisfiable = satisfiable && last > 0;
            length = std::min<uintmax_t>(static_cast<uintmax_t>(std::max<ssize_t>(last, 0)), size);
            start = size - length;
        } else {
            satisfiable = satisfiable && static_cast<uintmax_t>(first) < size;
            start = static_cast<uintmax_t>(first);
            const uintmax_t end = last < 0 ? size - 1 : std::min<uintmax_t>(static_cast<uintmax_t>(last), size - 1);
            length = satisfiable ? end - start + 1 : 0;
        }
        if (!satisfiable) {
            res.status = 416;
            res.set_header("Content-Range", "bytes */" + std::to_string(size));
            return;
        }
        res.status = 206;
        res.set_header("Content-Range", "bytes " + std::to_string(start) + "-" + std::to_string(start + length - 1) +
                                            "/" + std::to_string(size));
    }
    // httplib would cut the ranges again out of what is given here; the request is this
    // server's own object (httplib hands it over as const), so they are cleared.
    const_cast<httplib::Request&>(req).ranges.clear();
    auto stream = std::make_shared<std::ifstream>();
    res.set_content_provider(static_cast<size_t>(length), ContentType(file),
                             [stream, file, start](size_t offset, size_t length, httplib::DataSink& sink) {
                                 if (!stream->is_open()) stream->open(file, std::ios::binary);
                                 if (!*stream) return false;
                                 stream->seekg(static_cast<std::streamoff>(start + offset));
                                 char buffer[1 << 16];
                                 stream->read(buffer, static_cast<std::streamsize>(std::min(length, sizeof buffer)));
                                 const std::streamsize got = stream->gcount();
                                 // A file cut short since its size was taken ends the answer.
                                 if (got <= 0) return false;
                                 return sink.write(buffer, static_cast<size_t>(got));
                             });
}

void OpenBrowser(const std::string& url) {
#if defined(_WIN32)
    ShellExecuteA(nullptr, "open", url.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
#else
    // The address goes to xdg-open as one argument, never through a shell.
    std::vector<char*> argv = {const_cast<char*>("xdg-open"), const_cast<char*>(url.c_str()), nullptr};
    pid_t pid = 0;
    const int error = posix_spawnp(&pid, "xdg-open", nullptr, nullptr, argv.data(), environ);
    if (error != 0) {
        std::fprintf(stderr, "convertomv: cannot start xdg-open (%s); open the address yourself\n", std::strerror(error));
        return;
    }
    std::thread([pid] {
        int status = 0;
        waitpid(pid, &status, 0);
    }).detach();
#endif
}

}  // namespace

int RunWatch(const std::vector<std::string>& args) {
    std::string path;
    std::string suffix = "zip";
    int port = kDefaultPort;
    bool portGiven = false;
    bool open = false;
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--suffix") {
            if (i + 1 >= args.size()) return UsageError("--suffix needs a value");
            suffix = args[++i];
            if (suffix != "zip" && suffix != "pkom" && suffix != "omn")
                return UsageError("--suffix takes zip, pkom or omn");
        } else if (args[i] == "--port") {
            if (i + 1 >= args.size()) return UsageError("--port needs a value");
            const std::optional<int> value = ParseInt(args[++i]);
            if (!value || *value < 0 || *value > 65535) return UsageError("--port takes 0..65535 (0: any free port)");
            port = *value;
            portGiven = true;
        } else if (args[i] == "--open") {
            open = true;
        } else if (args[i].size() > 1 && args[i][0] == '-') {
            return UsageError("unknown option '" + args[i] + "'");
        } else if (path.empty()) {
            path = args[i];
        } else {
            return UsageError("watch takes one container file");
        }
    }
    if (path.empty()) return UsageError("watch takes one container file");

    const fs::path player = PlayerFolder();
    if (player.empty()) {
        std::fprintf(stderr, "convertomv: the web player's files are missing (web/ of the build tree or "
                             "share/convertomv/web of the installation)\n");
        return kExitJobFailed;
    }

    // Anything but a readable regular container goes to the packaging, which names the reason.
    std::error_code ec;
    auto reader = std::make_unique<ContainerReader>();
    const bool ready = fs::is_regular_file(fs::u8path(path), ec) && reader->Open(path, false) &&
                       UpToDate(path, CdnSetOf(path, *reader, suffix));
    if (!ready) {
        if (const int status = PackageCdn(path, suffix); status != kExitOk) return status;
        reader = std::make_unique<ContainerReader>();
        if (!reader->Open(path, false)) {
            std::fprintf(stderr, "convertomv: the container cannot be read after its packaging: %s\n", path.c_str());
            return kExitJobFailed;
        }
    }
    const CdnSet set = CdnSetOf(path, *reader, suffix);

    // The only paths served, as httplib gives them (decoded): the player's files under /player/,
    // the index at the top and the pieces in the folder named after it.
    std::map<std::string, fs::path> files;
    for (const fs::directory_entry& entry : fs::directory_iterator(player, ec)) {
        const std::string name = PathToUtf8(entry.path().filename());
        if (entry.is_regular_file(ec) && !name.empty() && name[0] != '.') files["/player/" + name] = entry.path();
    }
    const std::string indexName = PathToUtf8(set.index.filename());
    const std::string folderName = PathToUtf8(fs::u8path(CdnFolderOf(path)).filename());
    files["/" + indexName] = set.index;
    for (const fs::path& piece : set.pieces) files["/" + folderName + "/" + PathToUtf8(piece.filename())] = piece;

    httplib::Server server;
    server.set_pre_routing_handler([](const httplib::Request& req, httplib::Response& res) {
        if (req.method == "GET" || req.method == "HEAD") return httplib::Server::HandlerResponse::Unhandled;
        res.status = 405;
        res.set_header("Allow", "GET, HEAD");
        res.set_content("only GET and HEAD\n", "text/plain");
        return httplib::Server::HandlerResponse::Handled;
    });
    const std::string page = "/player/index.html?index=/" + UrlPath(fs::u8path(indexName));
    server.Get(".*", [&files, page](const httplib::Request& req, httplib::Response& res) {
        if (req.path == "/") {
            res.set_redirect(page);
            return;
        }
        const auto found = files.find(req.path);
        if (found == files.end()) {
            res.status = 404;
            res.set_content("not found\n", "text/plain");
            return;
        }
        ServeFile(found->second, req, res);
    });

#if !defined(_WIN32)
    // Ctrl+C and SIGTERM end the server from a thread of their own; the server's threads, made
    // after this, keep both signals blocked.
    std::signal(SIGINT, SIG_DFL);
    std::signal(SIGTERM, SIG_DFL);
    std::signal(SIGPIPE, SIG_IGN);
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stops, nullptr);
#endif

    const char* const host = "127.0.0.1";
    if (port == 0 || !server.bind_to_port(host, port)) {
        if (portGiven && port != 0) {
            std::fprintf(stderr, "convertomv: port %d on %s is taken (--port 0 takes any free port)\n", port, host);
            return kExitJobFailed;
        }
        port = server.bind_to_any_port(host);
        if (port <= 0) {
            std::fprintf(stderr, "convertomv: cannot listen on %s\n", host);
            return kExitJobFailed;
        }
    }
    const std::string url = "http://" + std::string(host) + ":" + std::to_string(port) + page;
    std::printf("serving: %s and %zu pieces in %s/ with the player, on %s only (Ctrl+C ends)\n",
                PathToUtf8(set.index).c_str(), set.pieces.size(), CdnFolderOf(path).c_str(), host);
    std::printf("open: %s\n", url.c_str());
    std::fflush(stdout);
    if (open) OpenBrowser(url);

#if !defined(_WIN32)
    std::thread([&server, stops] {
        int signal = 0;
        sigwait(&stops, &signal);
        server.stop();
    }).detach();
#endif
    if (!server.listen_after_bind()) {
        std::fprintf(stderr, "convertomv: the server on %s:%d stopped\n", host, port);
        return kExitJobFailed;
    }
    return kExitOk;
}

}  // namespace cli
