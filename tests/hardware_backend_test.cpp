// The driver service's hardware backend without a card: finding the card in a fake sysfs tree,
// the exact port accesses against a regular file standing in for the BAR's resource file, and
// the whole road of the tools through the service in hardware mode with the simulator's card
// model on the other side of the register window, against the emulated backend on the same
// image; and kvtdevd itself with its emulated backend on an issued image.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "service/emulated.h"
#include "service/hardware.h"
#include "service/pci_card.h"
#include "service/service.h"
#include "sim/model/card_model.h"
#include "sim/model/direct_port_model.h"
#include "sim/model/driver_model.h"
#include "tests/run_program.h"
#include "tests/sim_daemon.h"
#include "tests/vectors.h"

namespace {

using Bytes = std::vector<uint8_t>;

// ---- Discovery ----------------------------------------------------------------------------------

struct FakeDevice {
  // Becomes the directory name under the device tree, so it is also the PCI address that discovery
  // reports back.
  std::string name;
  // The defaults are the IDs of the card being looked for; a foreign device has to override both.
  const char* vendor = "0x10e8";
  const char* device = "0x5920";
  // `end` is inclusive, as in sysfs: 0xe03f - 0xe000 + 1 = 64 ports. Bit 0x100 in `flags` marks an
  // I/O range, where 0x200 would mark memory.
  unsigned long long start = 0xe000, end = 0xe03f, flags = 0x40101;  // BAR 0: 64 I/O ports
  // A directory cannot be opened for writing even by root, so it gives an open failure that does
  // not depend on who runs the tests.
  enum { File, Directory, Missing } resource0 = File;
  int command = -1;  // the command register in `config`; -1: no config file
};

void Put(const std::string& path, const std::string& text) { WriteWholeFile(path, text); }

// Writes the few sysfs files of one device into the tree. It has to return void because ASSERT_EQ
// leaves by a plain return.
void MakeDevice(const std::string& devices, const FakeDevice& d) {
  const std::string dir = devices + "/" + d.name;
  ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0) << dir;
  Put(dir + "/vendor", std::string(d.vendor) + "\n");
  Put(dir + "/device", std::string(d.device) + "\n");
  // Three numbers of 18 characters, two spaces and a newline make 57 characters, so 80 leaves room
  // for the terminator.
  char line[80];
  std::snprintf(line, sizeof line, "0x%016llx 0x%016llx 0x%016llx\n", d.start, d.end, d.flags);
  std::string resource = line;  // BAR 0, then BARs 1 to 5 and the ROM unused
  for (int i = 1; i < 7; ++i) {
    resource += "0x0000000000000000 0x0000000000000000 0x0000000000000000\n";
  }
  Put(dir + "/resource", resource);
  // With Missing neither this line nor the next creates anything, and opening resource0 then fails
  // with ENOENT.
  if (d.resource0 == FakeDevice::File) Put(dir + "/resource0", std::string(64, '\0'));
  if (d.resource0 == FakeDevice::Directory) ::mkdir((dir + "/resource0").c_str(), 0755);
  // A device without a config file is still expected to be found, as the "one card" case shows;
  // only a readable command register can rule it out.
  if (d.command >= 0) {
    std::string config(64, '\0');
    // The command register is the 16-bit little-endian word at offset 4 of PCI configuration
    // space: 0x0003 is stored as 03 00.
    config[4] = static_cast<char>(d.command & 0xFF);
    config[5] = static_cast<char>(d.command >> 8);
    Put(dir + "/config", config);
  }
}

TEST(PciDiscovery, FindsTheCardsIoBarOrSaysWhyNot) {
  const FakeDevice other{"0000:00:1f.0", "0x8086", "0x2918"};
  const FakeDevice card{"0000:03:00.0"};
  FakeDevice second = card;
  second.name = "0000:04:00.0";
  second.start = 0xd000;
  second.end = 0xd03f;
  FakeDevice memory = card;
  memory.start = 0xfebf0000;
  memory.end = 0xfebf003f;
  memory.flags = 0x40200;
  FakeDevice locked = card;
  locked.resource0 = FakeDevice::Directory;
  FakeDevice decodingOff = card;
  decodingOff.command = 0x0002;
  FakeDevice decodingOn = card;
  decodingOn.command = 0x0003;
  FakeDevice narrow = card;
  narrow.end = 0xe00f;
  FakeDevice exact = card;  // just the registers' ports, and one short of them
  exact.end = exact.start + CardRegisterSpan - 1;
  FakeDevice short1 = card;
  short1.end = short1.start + CardRegisterSpan - 2;
  FakeDevice missing = card;
  missing.resource0 = FakeDevice::Missing;

  struct Case {
    const char* what;
    std::vector<FakeDevice> devices;
    std::string pci;
    std::string found;  // the address found, or empty
    std::string why;    // a part of the reason when none is found
  };
  const Case cases[] = {
      {"no card", {other}, "", "", "no card: no PCI device in"},
      {"one card", {other, card}, "", "0000:03:00.0", ""},
      {"one card that decodes", {decodingOn}, "", "0000:03:00.0", ""},
      {"two cards", {card, second}, "", "", "2 cards (0000:03:00.0, 0000:04:00.0): name one"},
      {"two cards, one named", {card, second}, "0000:04:00.0", "0000:04:00.0", ""},
      {"a device named that is not there", {card}, "0000:05:00.0", "", "no PCI device 0000:05"},
      {"a memory BAR", {memory}, "", "", "BAR 0 of 0000:03:00.0 is memory, not I/O ports"},
      {"too few ports", {narrow}, "", "", "spans 16 ports; the card's registers need 56"},
      {"just the registers' ports", {exact}, "", "0000:03:00.0", ""},
      {"one port short", {short1}, "", "", "spans 55 ports; the card's registers need 56"},
      {"I/O decoding off", {decodingOff}, "", "", "does not decode its I/O ports"},
      {"resource file that cannot be opened", {locked}, "", "", "/resource0 for reading and"},
      {"resource file missing", {missing}, "", "", "No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir tree;
    for (const FakeDevice& d : c.devices) MakeDevice(tree.path(), d);
    PciCard found;
    std::string why;
    const bool ok = FindPciCard(tree.path(), c.pci, &found, &why);
    EXPECT_EQ(ok, !c.found.empty()) << why;
    if (ok) {
      const FakeDevice* named = nullptr;
      for (const FakeDevice& d : c.devices) {
        if (d.name == c.found) named = &d;
      }
      ASSERT_NE(named, nullptr);
      const FakeDevice& d = *named;
      EXPECT_EQ(found.address, c.found);
      EXPECT_EQ(found.ioBase, d.start);
      EXPECT_EQ(found.ioLength, d.end - d.start + 1);
      EXPECT_EQ(found.resourcePath, tree.path() + "/" + c.found + "/resource0");
      EXPECT_EQ(found.bus, c.found == second.name ? 4 : 3);
      EXPECT_GE(found.fd, 0);
      ::close(found.fd);
    } else {
      EXPECT_NE(why.find(c.why), std::string::npos) << why;
    }
  }
}

TEST(PciDiscovery, AddressesAreTakenOnlyInTheirOwnForm) {
  // A null second member means the text must be refused. A missing domain becomes 0000 and hex
  // digits become lower case. The device number has five bits, so 1f passes and 20 does not; the
  // function has three, so 7 passes and 8 does not. Nothing may follow the address, because it
  // becomes part of a path.
  const std::pair<const char*, const char*> cases[] = {
      {"0000:03:00.0", "0000:03:00.0"},
      {"03:1f.7", "0000:03:1f.7"},
      {"0001:0A:00.1", "0001:0a:00.1"},
      {"0000:03:20.0", nullptr},
      {"0000:03:00.8", nullptr},
      {"../../../etc", nullptr},
      {"0000:03:00.0/..", nullptr},
      {"", nullptr},
      {"3:0.0", nullptr},
  };
  for (const auto& [text, normal] : cases) {
    SCOPED_TRACE(text);
    std::string address = "unchanged";
    EXPECT_EQ(ParsePciAddress(text, &address), normal != nullptr);
    if (normal != nullptr) {
      EXPECT_EQ(address, normal);
    }
  }
}

// ---- Port accesses through the resource file ---------------------------------------------------

// A regular file in place of a 64-port BAR, every byte distinct, and the backend on it.
class ResourceFileAccess : public ::testing::Test {
 protected:
  static constexpr uint32_t Ports = 64;
  void SetUp() override {
    path_ = dir_.path() + "/resource0";
    std::string bytes;
    // The bytes run from 0x11 to 0x50, so a read from a wrong offset shows, and the values the
    // tests write (0xA4 and above) differ from all of them.
    for (uint32_t i = 0; i < Ports; ++i) bytes += static_cast<char>(0x11 + i);
    WriteWholeFile(path_, bytes);
    int fd = ::open(path_.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    window_ = std::make_unique<ResourceFileWindow>(fd, Ports);
    // No direct port is given (null, base 0), so these tests reach only the register window.
    backend_ = std::make_unique<HardwareBackend>(window_.get(), nullptr, 0, KvtBackendReport{});
  }
  // Reads the file again by its path, so it shows what the accesses really left there and not a
  // copy held by the window.
  Bytes File() {
    std::string text = ReadWholeFile(path_);
    return Bytes(text.begin(), text.end());
  }

  // Members are destroyed in reverse order: the backend goes before the window it points to, and
  // both go before the directory is removed.
  TempDir dir_;
  std::string path_;
  std::unique_ptr<ResourceFileWindow> window_;
  std::unique_ptr<HardwareBackend> backend_;
};

TEST_F(ResourceFileAccess, EachRequestMovesExactlyItsWidthAtItsOffset) {
  struct Code {
    uint32_t code;
    uint32_t width;
    bool write;
  };
  const Code codes[] = {{IOCTL_PORT_READ_BYTE, 1, false},  {IOCTL_PORT_READ_WORD, 2, false},
                        {IOCTL_PORT_READ_DWORD, 4, false}, {IOCTL_PORT_WRITE_BYTE, 1, true},
                        {IOCTL_PORT_WRITE_WORD, 2, true},  {IOCTL_PORT_WRITE_DWORD, 4, true}};
  for (const Code& c : codes) {
    // The last offset is the highest that still fits: 63 for a byte, 62 for a word and 60 for a
    // double word.
    for (uint32_t offset : {0u, 12u, 28u, 52u, 54u, Ports - c.width}) {
      SCOPED_TRACE("code " + std::to_string(c.code) + " offset " + std::to_string(offset));
      // Taken anew for each request, because the writes of earlier rounds stay in the file.
      const Bytes before = File();
      uint8_t in[8] = {};
      // A request is the offset as a little-endian 32-bit number, followed for writes by the data.
      StoreLe32(in, offset);
      // Stored as D1 C2 B3 A4, so a byte write must put down D1 and a word write D1 C2; a swapped
      // order would show.
      StoreLe32(in + 4, 0xA4B3C2D1);
      // The filler shows whether a read writes more than its width: after a word read the last two
      // bytes must still be 0xEE.
      uint8_t out[4] = {0xEE, 0xEE, 0xEE, 0xEE};
      uint32_t returned = 99;
      // The input length has to match the code exactly: 4 for reads, and 5, 6 or 8 for writes.
      ASSERT_EQ(
          backend_->Control(c.code, in, 4 + (c.write ? c.width : 0), out, sizeof out, &returned),
          1);
      Bytes expected = before;
      if (c.write) {
        EXPECT_EQ(returned, 0u);
        std::memcpy(expected.data() + offset, in + 4, c.width);  // LE, as the processor moves it
      } else {
        EXPECT_EQ(returned, c.width);
        EXPECT_EQ(Bytes(out, out + c.width),
                  Bytes(before.begin() + offset, before.begin() + offset + c.width));
        EXPECT_EQ(Bytes(out + c.width, out + 4), Bytes(4 - c.width, 0xEE));
      }
      // For reads `expected` is still the earlier content, so this also proves that reading
      // changes nothing.
      EXPECT_EQ(File(), expected) << "nothing but the request's own bytes changed";
    }
  }
}

TEST_F(ResourceFileAccess, RequestsOutsideTheBarOrMisshapenTouchNothing) {
  struct Case {
    const char* what;
    uint32_t code;
    uint32_t offset;
    uint32_t inLen;
    uint32_t outCap;
  };
  // A range fails as soon as its last byte is past port 63: a word at 63 would need 65 ports. The
  // wrapping case matters because 0xFFFFFFFF + 2 is 1 in 32 bits, which a check on the plain sum
  // would let through.
  const Case cases[] = {
      {"byte at the BAR's length", IOCTL_PORT_WRITE_BYTE, Ports, 5, 0},
      {"word over the end", IOCTL_PORT_WRITE_WORD, Ports - 1, 6, 0},
      {"double word over the end", IOCTL_PORT_WRITE_DWORD, Ports - 3, 8, 0},
      {"read over the end", IOCTL_PORT_READ_DWORD, Ports - 2, 4, 4},
      {"offset that would wrap", IOCTL_PORT_WRITE_WORD, 0xFFFFFFFF, 6, 0},
      {"write with the wrong input size", IOCTL_PORT_WRITE_WORD, 12, 5, 0},
      {"read without room", IOCTL_PORT_READ_WORD, 28, 4, 1},
      {"no such code", 0x9C406410, 12, 4, 4},
  };
  const Bytes before = File();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    uint8_t in[8] = {};
    StoreLe32(in, c.offset);
    // No byte of the file is 0xFF, so any stray write would be visible in the comparison after the
    // loop.
    StoreLe32(in + 4, 0xFFFFFFFF);
    uint8_t out[4] = {};
    // Starts at a value no request returns, to show that a refused request sets the count to 0 and
    // does not just leave it alone.
    uint32_t returned = 99;
    EXPECT_EQ(backend_->Control(c.code, in, c.inLen, out, c.outCap, &returned), 0);
    EXPECT_EQ(returned, 0u);
  }
  EXPECT_EQ(File(), before);
}

// ---- The whole road in hardware mode ------------------------------------------------------------

// The seam's other side: the card model's mailbox registers as a 64-port BAR, and its direct
// port as the ports at the base.
class ModelWindow : public RegisterWindow {
 public:
  // The card is borrowed and must outlive the window.
  explicit ModelWindow(CardModel* card) : card_(card) {}
  uint32_t Length() const override { return 64; }
  // The mailbox registers are 16 bits wide, so other widths are refused before the card sees them,
  // and `value` is then left untouched.
  bool Read(uint32_t offset, uint32_t width, uint32_t* value) override {
    uint16_t word = 0;
    if (width != 2 || !card_->ReadRegister(static_cast<uint16_t>(offset), &word)) return false;
    *value = word;
    return true;
  }
  bool Write(uint32_t offset, uint32_t width, uint32_t value) override {
    // The width is tested first; with a wrong one the && keeps the write from reaching the card.
    return width == 2 &&
           card_->WriteRegister(static_cast<uint16_t>(offset), static_cast<uint16_t>(value));
  }

 private:
  CardModel* card_;
};

// Forwards single bytes to the port model. In the road test that model and the window share one
// CardModel, so what personalization writes here lands in the memory the mailbox side uses.
class ModelPort : public DirectPortAccess {
 public:
  explicit ModelPort(DirectPortModel* port) : port_(port) {}
  uint8_t In(uint16_t port) override { return port_->In(port); }
  void Out(uint16_t port, uint8_t value) override { port_->Out(port, value); }

 private:
  DirectPortModel* port_;
};

// A backend served on its own socket by the service loop in a thread of this process.
class ServedBackend {
 public:
  ServedBackend(const std::string& socket, ServiceBackend* backend) : socket_(socket) {
    listenFd_ = Listen("test service", socket_, &bound_);
    if (listenFd_ < 0 || ::pipe(wake_) != 0) return;
    thread_ = std::thread([this, backend] {
      Service("test service", backend, ShareForLimit(1024)).Run(listenFd_, wake_[0]);
    });
  }
  ~ServedBackend() {
    if (thread_.joinable()) {
      ssize_t n = ::write(wake_[1], "x", 1);
      (void)n;
      thread_.join();
      ::close(wake_[0]);
      ::close(wake_[1]);
    }
    if (listenFd_ >= 0) {
      RemoveSocket(socket_, bound_);
      ::close(listenFd_);
    }
  }
  bool serving() const { return thread_.joinable(); }

 private:
  std::string socket_;
  struct stat bound_ {};
  int listenFd_ = -1;
  int wake_[2] = {-1, -1};
  std::thread thread_;
};

struct Road {
  // After the seven runs come the contents of the four sealed and opened files, eleven entries in
  // all.
  std::vector<std::string> outputs;  // every tool run: status, standard output and error
  // Kept out of `outputs` because it names the backend and so has to differ between the two roads.
  std::string backendLine;
};

// Runs the tools' road against the service on `socket`: both key sets answer, each seals and
// opens, and personalization writes the identity and a key through the direct port.
// The inputs are in `shared`, so both roads name the same files; the outputs go to `dir`.
// Each service keeps the key cache of its own card.
Road RunRoad(const std::string& shared, const std::string& dir, const std::string& socket) {
  const std::vector<std::string> env = {"KVTDEV_SOCKET=" + socket};
  const std::string tool = QUOR_BINARY_DIR "/quorcrypt";
  const std::vector<std::vector<std::string>> runs = {
      {tool, "info"},
      {tool, "seal", "--set", "1", shared + "/plain.txt", dir + "/sealed1"},
      {tool, "open", "--set", "1", dir + "/sealed1", dir + "/opened1"},
      {tool, "seal", "--set", "2", shared + "/plain.txt", dir + "/sealed2"},
      {tool, "open", "--set", "2", dir + "/sealed2", dir + "/opened2"},
      {tool, "personalize", "--identity", "card H", "--yes", "--port-base", "0x240"},
      {tool, "personalize", "--key-file", shared + "/keys", "--yes", "--port-base", "0x240"},
  };
  Road road;
  for (const auto& args : runs) {
    ProgramSpec spec;
    spec.args = args;
    spec.env = env;
    ProgramRun run = RunProgramIn(dir, spec);
    std::string out = run.out;
    const std::string head = "card backend: ";
    if (out.compare(0, head.size(), head) == 0) {
      road.backendLine = out.substr(0, out.find('\n'));
      out.erase(0, road.backendLine.size() + 1);
    }
    road.outputs.push_back(std::to_string(run.status) + "\n" + out + "\n" + run.err);
    EXPECT_EQ(run.status, 0) << args[1] << ": " << run.out << run.err;
  }
  for (const char* file : {"/sealed1", "/sealed2", "/opened1", "/opened2"}) {
    road.outputs.push_back(ReadWholeFile(dir + file));
  }
  EXPECT_EQ(ReadWholeFile(dir + "/opened1"), ReadWholeFile(shared + "/plain.txt"));
  return road;
}

TEST(HardwareRoad, ToolsThroughTheHardwareBackendMatchTheEmulatedCardByteForByte) {
  const Bytes image = vectors::ReadFile(vectors::Path("sealed/card.bin"));
  ASSERT_EQ(image.size(), CardMemorySize);
  TempDir dir;

  CardModel emulatedCard;
  std::memcpy(emulatedCard.Memory(), image.data(), CardMemorySize);
  DriverModel emulatedDriver(&emulatedCard);
  emulatedDriver.Port().SetBase(0x240);
  EmulatedBackend emulated(&emulatedCard, &emulatedDriver);

  CardModel hardwareCard;
  std::memcpy(hardwareCard.Memory(), image.data(), CardMemorySize);
  DirectPortModel hardwarePort(&hardwareCard);
  hardwarePort.SetBase(0x240);
  ModelWindow window(&hardwareCard);
  ModelPort port(&hardwarePort);
  KvtBackendReport where;
  where.pciBus = 3;
  where.ioBase = 0xe000;
  where.ioLength = window.Length();
  HardwareBackend hardware(&window, &port, 0x240, where);

  Road emulatedRoad, hardwareRoad;
  {
    ::mkdir((dir.path() + "/e").c_str(), 0700);
    ::mkdir((dir.path() + "/h").c_str(), 0700);
    ServedBackend servedEmulated(dir.path() + "/e.sock", &emulated);
    ServedBackend servedHardware(dir.path() + "/h.sock", &hardware);
    ASSERT_TRUE(servedEmulated.serving() && servedHardware.serving());
    WriteWholeFile(dir.path() + "/plain.txt", "a message on the hardware road\n");
    WriteWholeFile(dir.path() + "/keys", "first text\nsecond text\n");
    ::chmod((dir.path() + "/keys").c_str(), 0600);
    emulatedRoad = RunRoad(dir.path(), dir.path() + "/e", dir.path() + "/e.sock");
    hardwareRoad = RunRoad(dir.path(), dir.path() + "/h", dir.path() + "/h.sock");
  }
  EXPECT_EQ(emulatedRoad.backendLine,
            "card backend: emulated (the simulator's card); direct port 0x240");
  EXPECT_EQ(hardwareRoad.backendLine,
            "card backend: hardware, the card at PCI 0000:03:00.0 on I/O ports 0xe000 to 0xe03f; "
            "direct port 0x240");
  ASSERT_EQ(hardwareRoad.outputs.size(), emulatedRoad.outputs.size());
  for (size_t i = 0; i < emulatedRoad.outputs.size(); ++i) {
    EXPECT_EQ(hardwareRoad.outputs[i], emulatedRoad.outputs[i]) << "step " << i;
  }
  // Personalization changed the card, the same way on both.
  EXPECT_NE(Bytes(hardwareCard.Memory(), hardwareCard.Memory() + 144),
            Bytes(image.begin(), image.begin() + 144));
  EXPECT_EQ(Bytes(hardwareCard.Memory(), hardwareCard.Memory() + CardMemorySize),
            Bytes(emulatedCard.Memory(), emulatedCard.Memory() + CardMemorySize));
}

// ---- The direct port ----------------------------------------------------------------------------

// A window that refuses every access (the direct port needs none).
class NoWindow : public RegisterWindow {
 public:
  uint32_t Length() const override { return 64; }
  bool Read(uint32_t, uint32_t, uint32_t*) override { return false; }
  bool Write(uint32_t, uint32_t, uint32_t) override { return false; }
};

// A direct port that records each access it is given.
class RecordingPort : public DirectPortAccess {
 public:
  uint8_t In(uint16_t port) override {
    accesses.push_back("in " + std::to_string(port));
    return 0x5A;
  }
  void Out(uint16_t port, uint8_t value) override {
    accesses.push_back("out " + std::to_string(port) + " " + std::to_string(value));
  }
  std::vector<std::string> accesses;
};

// The direct port's 16 ports from its base reach it, nothing around them does, and without a
// direct port nothing does.
TEST(HardwareDirectPort, OnlyTheSpanFromTheBaseReachesThePort) {
  NoWindow window;
  RecordingPort port;
  HardwareBackend backend(&window, &port, 0x240, KvtBackendReport{});
  HardwareBackend portless(&window, nullptr, 0x240, KvtBackendReport{});
  const std::pair<uint16_t, bool> cases[] = {{0x240, true},  {0x24F, true}, {0x23F, false},
                                             {0x250, false}, {0x0, false},  {0xFFFF, false}};
  for (const auto& [at, reached] : cases) {
    SCOPED_TRACE("port " + std::to_string(at));
    port.accesses.clear();
    EXPECT_EQ(backend.PortIn(at), reached ? 0x5A : 0xFF);
    EXPECT_EQ(backend.PortOut(at, 0x3C), reached);
    const std::vector<std::string> want =
        reached ? std::vector<std::string>{"in " + std::to_string(at),
                                           "out " + std::to_string(at) + " 60"}
                : std::vector<std::string>{};
    EXPECT_EQ(port.accesses, want);
    port.accesses.clear();
    EXPECT_EQ(portless.PortIn(at), 0xFF);
    EXPECT_FALSE(portless.PortOut(at, 0x3C));
    EXPECT_TRUE(port.accesses.empty());
  }
}

// The report names a direct port only when the backend has one open: kvtdevd without
// --port-base makes its backend without one (and base 0), and the tools then name none.
TEST(HardwareDirectPort, TheReportNamesADirectPortOnlyWhenOneIsOpen) {
  NoWindow window;
  RecordingPort port;
  KvtBackendReport where;
  where.pciBus = 3;
  where.ioBase = 0xe000;
  where.ioLength = 64;
  struct Case {
    const char* what;
    DirectPortAccess* port;
    uint16_t base;
    bool named;
  };
  const Case cases[] = {{"none, base 0", nullptr, 0, false},
                        {"none, a base given", nullptr, 0x240, false},
                        {"one at 0x240", &port, 0x240, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const KvtBackendReport r = HardwareBackend(&window, c.port, c.base, where).Report();
    EXPECT_EQ(r.backend, KvtBackendHardware);
    EXPECT_EQ(r.directPort, c.named);
    EXPECT_EQ(r.portBase, c.named ? c.base : 0);
  }

  // What quorcrypt info says of a backend without one.
  TempDir dir;
  HardwareBackend backend(&window, nullptr, 0, where);
  ServedBackend served(dir.path() + "/h.sock", &backend);
  ASSERT_TRUE(served.serving());
  ProgramSpec spec;
  spec.args = {QUOR_BINARY_DIR "/quorcrypt", "info"};
  spec.env = {"KVTDEV_SOCKET=" + dir.path() + "/h.sock"};
  const ProgramRun info = RunProgramIn(dir.path(), spec);
  EXPECT_EQ(info.out.substr(0, info.out.find('\n')),
            "card backend: hardware, the card at PCI 0000:03:00.0 on I/O ports 0xe000 to 0xe03f")
      << info.out << info.err;
}

// ---- kvtdevd with the emulated backend ----------------------------------------------------------

// kvtdevd as a child process, stopped (and, if need be, killed) when it goes out of scope.
class Kvtdevd {
 public:
  // Starts kvtdevd with `args` and waits for its ready line; false when it exited instead.
  bool Start(const std::string& dir, const std::vector<std::string>& args) {
    int out[2];
    if (::pipe(out) != 0) return false;
    ProgramSpec spec;
    spec.args = {QUOR_BINARY_DIR "/kvtdevd"};
    spec.args.insert(spec.args.end(), args.begin(), args.end());
    spec.stdoutFd = out[1];
    // The child holds its own copy of the write end. The parent's copy is closed right after, or
    // reading the ready line would find no end of file when kvtdevd exits early.
    pid_ = StartProgram(spec, dir + "/.kvtdevd.out", dir + "/.kvtdevd.err");
    ::close(out[1]);
    ready_ = TakeReadyLine(out[0]);
    // rfind with position 0 matches only at the start, so it serves as a prefix test.
    return ready_.rfind("kvtdevd: serving ", 0) == 0;
  }
  const std::string& ready() const { return ready_; }
  // Sends SIGTERM and returns the exit status.
  int Stop() {
    if (pid_ <= 0) return -1;
    ::kill(pid_, SIGTERM);
    ProgramRun run;
    WaitProgram(pid_, &run);
    // Marks the child as collected, so the destructor neither signals nor waits for a process ID
    // that may since belong to another process.
    pid_ = -1;
    return run.status;
  }
  // Reached with a live child when an assertion ends the test early. A child that has already
  // exited ignores the signal and is only collected.
  ~Kvtdevd() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ProgramRun run;
      WaitProgram(pid_, &run);
    }
  }

 private:
  pid_t pid_ = -1;
  std::string ready_;
};

TEST(KvtdevdEmulated, ServesAnIssuedImageToTheToolsAndHoldsItsLock) {
  TempDir dir;
  const std::string d = dir.path();
  ASSERT_EQ(RunKvtcard({"issue", "--group", d + "/g.keys", "--out", d + "/card.img", "--identity",
                        "card D"})
                .status,
            0);
  const std::string issued = ReadWholeFile(d + "/card.img");
  ASSERT_EQ(issued.size(), CardMemorySize);
  const std::string socket = d + "/d.sock";
  const std::vector<std::string> env = {"KVTDEV_SOCKET=" + socket};
  auto tool = [&](std::vector<std::string> args) {
    args.insert(args.begin(), QUOR_BINARY_DIR "/quorcrypt");
    ProgramSpec spec;
    spec.args = args;
    spec.env = env;
    return RunProgramIn(d, spec);
  };

  Kvtdevd service;
  ASSERT_TRUE(service.Start(d, {"--backend", "emulated", "--image", d + "/card.img", "--socket",
                                socket, "--port-base", "0x240"}))
      << service.ready();
  EXPECT_NE(service.ready().find("the simulator's card from " + d + "/card.img"), std::string::npos)
      << service.ready();

  ProgramRun info = tool({"info"});
  ASSERT_EQ(info.status, 0) << info.out << info.err;
  EXPECT_EQ(info.out.substr(0, info.out.find('\n')),
            "card backend: emulated (the simulator's card); direct port 0x240");
  const std::string tokenHead = "key set 1: the card answers; identity token ";
  const size_t at = info.out.find(tokenHead);
  ASSERT_NE(at, std::string::npos) << info.out;
  const std::string token = info.out.substr(at + tokenHead.size(), 32);

  WriteWholeFile(d + "/plain.txt", "sealed through kvtdevd\n");
  for (const char* set : {"1", "2"}) {
    SCOPED_TRACE(set);
    ProgramRun seal = tool({"seal", "--set", set, d + "/plain.txt", d + "/sealed"});
    ASSERT_EQ(seal.status, 0) << seal.err;
    ProgramRun open = tool({"open", "--set", set, d + "/sealed", d + "/opened"});
    ASSERT_EQ(open.status, 0) << open.err;
    EXPECT_EQ(ReadWholeFile(d + "/opened"), "sealed through kvtdevd\n");
    if (std::string(set) == "1") {
      EXPECT_NE(open.err.find("sender identity token: " + token), std::string::npos) << open.err;
    }
  }

  // The image is locked by the one opening both programs share: neither serves it twice.
  CommandRun twice = RunKvtcard({"serve", "--image", d + "/card.img", "--socket", d + "/t.sock"});
  EXPECT_EQ(twice.status, 1);
  EXPECT_NE(twice.output.find("another service is serving it"), std::string::npos) << twice.output;
  Kvtdevd second;
  EXPECT_FALSE(second.Start(
      d, {"--backend", "emulated", "--image", d + "/card.img", "--socket", d + "/t.sock"}));

  // A write through the direct port reaches the image file before it is acknowledged.
  ProgramRun personalize =
      tool({"personalize", "--identity", "card E", "--yes", "--port-base", "0x240"});
  EXPECT_EQ(personalize.status, 0) << personalize.out << personalize.err;
  EXPECT_NE(ReadWholeFile(d + "/card.img"), issued);
  EXPECT_EQ(service.Stop(), 0);
  EXPECT_NE(::access(socket.c_str(), F_OK), 0) << "the socket outlived the service";
}

// Without --port-base kvtdevd opens no direct port, and the tools name none.
TEST(KvtdevdEmulated, WithoutAPortBaseNamesNoDirectPort) {
  TempDir dir;
  const std::string d = dir.path();
  ASSERT_EQ(RunKvtcard({"issue", "--group", d + "/g.keys", "--out", d + "/card.img"}).status, 0);
  const std::string socket = d + "/d.sock";
  Kvtdevd service;
  ASSERT_TRUE(
      service.Start(d, {"--backend", "emulated", "--image", d + "/card.img", "--socket", socket}))
      << service.ready();
  ProgramSpec spec;
  spec.args = {QUOR_BINARY_DIR "/quorcrypt", "info"};
  spec.env = {"KVTDEV_SOCKET=" + socket};
  const ProgramRun info = RunProgramIn(d, spec);
  EXPECT_EQ(info.status, 0) << info.err;
  EXPECT_EQ(info.out.substr(0, info.out.find('\n')),
            "card backend: emulated (the simulator's card)")
      << info.out;
  EXPECT_EQ(service.Stop(), 0);
}

TEST(KvtdevdEmulated, RefusesWhatDoesNotGoTogether) {
  TempDir dir;
  const std::string image = dir.path() + "/card.img";
  // An image of the right size exists, so the cases that name it are refused for their options and
  // not for a missing file.
  WriteWholeFile(image, std::string(CardMemorySize, '\0'));
  ::chmod(image.c_str(), 0600);
  const std::string socket = dir.path() + "/d.sock";
  struct Case {
    std::vector<std::string> args;
    // 2 for options that are wrong or do not fit together, 1 when the options are fine but the
    // image is not there.
    int status;
    std::string says;
  };
  const std::vector<Case> cases = {
      {{"--backend", "emulated", "--socket", socket}, 2, "--backend emulated needs --image FILE"},
      {{"--backend", "simulated", "--image", image}, 2, "--backend wants hardware or emulated"},
      {{"--image", image, "--socket", socket}, 2, "--image goes with --backend emulated"},
      {{"--backend", "emulated", "--image", image, "--pci", "0000:03:00.0"},
       2,
       "--pci goes with --backend hardware"},
      {{"--backend", "emulated", "--image", image, "--port-base", "0x250"}, 2, "--port-base wants"},
      {{"--backend", "emulated", "--image", dir.path() + "/none.img", "--socket", socket},
       1,
       "there is no card image " + dir.path() + "/none.img; make one with kvtcard issue"},
  };
  for (const Case& c : cases) {
    ProgramSpec spec;
    spec.args = {QUOR_BINARY_DIR "/kvtdevd"};
    spec.args.insert(spec.args.end(), c.args.begin(), c.args.end());
    ProgramRun run = RunProgramIn(dir.path(), spec);
    SCOPED_TRACE(c.says);
    EXPECT_EQ(run.status, c.status) << run.err;
    EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
  }
  // A refused start must not leave a socket behind.
  EXPECT_NE(::access(socket.c_str(), F_OK), 0);
  EXPECT_NE(::access((dir.path() + "/none.img").c_str(), F_OK), 0)
      << "made an image it was not given";
}

}  // namespace
