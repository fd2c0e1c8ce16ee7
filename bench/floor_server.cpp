// The smallest server on the same HTTP library, with the library's defaults.
// Its idle memory and start-up time are the floor beneath the real server's, and
// its two upload routes the ceiling of the library's request reading:
//   POST /upload      the library's form parser, the file part's bytes into a file
//   POST /upload-raw  the body as it arrives, unparsed, into a file
// Usage: bench_floor_server [PORT]   (default 5001). Files go to TMPDIR.
#include <httplib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

namespace {

struct FileSink {
  std::string path;
  std::FILE *file = nullptr;
  std::unique_ptr<char[]> buffer{new char[256 * 1024]};

  FileSink() {
    path = (std::filesystem::temp_directory_path() / "floor-upload-XXXXXX").string();
    int fd = ::mkstemp(path.data());
    file = ::fdopen(fd, "wb");
    std::setvbuf(file, buffer.get(), _IOFBF, 256 * 1024);
  }
  ~FileSink() {
    std::fclose(file);
    std::remove(path.c_str());
  }
  bool write(const char *data, std::size_t size) {
    return std::fwrite(data, 1, size, file) == size;
  }
};

}  // namespace

int main(int argc, char **argv) {
  int port = argc > 1 ? std::atoi(argv[1]) : 5001;
  httplib::Server server;
  server.Get("/", [](const httplib::Request &, httplib::Response &res) {
    res.set_content("ok", "text/plain");
  });
  server.Post("/upload", [](const httplib::Request &, httplib::Response &res,
                            const httplib::ContentReader &reader) {
    FileSink sink;
    bool in_file = false;
    reader(
        [&](const httplib::MultipartFormData &part) {
          in_file = part.name == "file";
          return true;
        },
        [&](const char *data, std::size_t size) { return !in_file || sink.write(data, size); });
    res.set_content("ok", "text/plain");
  });
  server.Post("/upload-raw", [](const httplib::Request &, httplib::Response &res,
                                const httplib::ContentReader &reader) {
    FileSink sink;
    reader([&](const char *data, std::size_t size) { return sink.write(data, size); });
    res.set_content("ok", "text/plain");
  });
  return server.listen("0.0.0.0", port) ? 0 : 1;
}
