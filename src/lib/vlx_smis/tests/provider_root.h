// The provider's installation under a temporary root (VLX_SMIS_ROOT), for
// the tests that start the provider over served cards, in the test process
// or in a CIM server of their own: the directories it reads, its
// "smis.conf" and "slp.reg", and a logging properties file whose file
// appender writes every line of every level into the root, so that a test
// reads what the provider logged.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace smis_test {

class provider_root {
 public:
  // Makes the directories under root and writes the properties file.
  explicit provider_root(std::filesystem::path root) : root_(std::move(root)) {
    std::filesystem::create_directories(config_dir());
    std::filesystem::create_directories(properties_path().parent_path());
    write_properties();
  }

  // The text of "smis.conf"; remove_config() leaves none.
  void write_config(const std::string& text) const {
    std::ofstream(config_dir() / "smis.conf") << text;
  }
  void remove_config() const { std::filesystem::remove(config_dir() / "smis.conf"); }
  // The text of "slp.reg" in the root's /etc.
  void write_slp(const std::string& text) const { std::ofstream(root_ / "etc" / "slp.reg") << text; }
  void remove_slp() const { std::filesystem::remove(root_ / "etc" / "slp.reg"); }

  // What the provider logged so far, and its lines that contain the text.
  std::string log_text() const {
    std::ifstream in(log_path());
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::vector<std::string> log_lines(const std::string& containing) const {
    std::vector<std::string> found;
    std::istringstream in(log_text());
    std::string line;
    while (std::getline(in, line))
      if (line.find(containing) != std::string::npos) found.push_back(line);
    return found;
  }

  const std::filesystem::path& path() const { return root_; }
  std::filesystem::path config_dir() const { return root_ / "etc/opt/vlx/cim"; }
  // Where the provider looks for its logging properties by default.
  std::filesystem::path properties_path() const {
    return root_ / "etc/cim/vlx/logcfg/logcfg_smis.properties";
  }
  std::filesystem::path log_path() const { return root_ / "provider.log"; }

  // Every line of every level as "<LEVEL> <logger> <message>".
  void write_properties() const {
    std::ofstream(properties_path())
        << "log4j.rootLogger=DEBUG, file\n"
           "log4j.appender.file=org.apache.log4j.FileAppender\n"
           "log4j.appender.file.File="
        << log_path().string()
        << "\n"
           "log4j.appender.file.Append=true\n"
           "log4j.appender.file.layout=org.apache.log4j.PatternLayout\n"
           "log4j.appender.file.layout.ConversionPattern=%p %c %m%n\n";
  }

 private:
  std::filesystem::path root_;
};

// The machine's host name, as the provider reads it: the SystemName of
// what it serves.
inline std::string machine_host_name() {
  char name[256] = {};
  gethostname(name, sizeof name - 1);
  return name;
}

}  // namespace smis_test
