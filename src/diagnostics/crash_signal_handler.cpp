// Everything reached from onFatalSignal must be async-signal-safe: no malloc,
// no stdio, no locks. It writes into static buffers, uses only system calls
// (open, read, write, fsync, close, rename, clock_gettime, sigaction, raise,
// nanosleep) and our own formatting.
//
// Stack: glibc's backtrace(), called once at install so that its unwinder
// library is already loaded; it unwinds through the kernel's signal frame, so
// the frames start at the faulting instruction. (A frame-pointer walk would
// lose most frames: our code and the system libraries are built without frame
// pointers.) The unwinder of this platform (libgcc with glibc 2.35 or later)
// finds unwind data through _dl_find_object, which takes no loader lock, so a
// crash inside the dynamic loader does not deadlock it.
// Modules: /proc/self/maps, read with open/read at the moment of the crash, so
// modules loaded after start (GTK and GIO plug-ins) are named too.

#include "diagnostics/crash_signal_handler.h"

#include "core/utf8.h"
#include "core/write_all.h"

#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <string_view>

#include <nlohmann/json.hpp>

namespace {

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
constexpr int kMaxFrames = 128;
constexpr size_t kModulePathMax = 512;
constexpr size_t kAltStackBytes = 256 * 1024;
constexpr size_t kEventIdLength = 32;
constexpr size_t kTimeDigits = 20;

struct Image {
  char path[kModulePathMax];
  uintptr_t base;
  uintptr_t end;
};

// Fixed at install, read-only afterwards.
char gFolder[4096];
char gEventId[kEventIdLength + 1];
const char* gFixedFields = nullptr;  // ,"platform":...,"sdk":{...}
struct sigaction gPrevious[NSIG];
bool gInstalled = false;

// Working storage of the one report a process can write.
std::atomic<long> gHandlingThread{0};
void* gFrames[kMaxFrames + 1];
int gFrameImage[kMaxFrames + 1];
Image gImages[kMaxFrames];
int gImageCount = 0;
char gReport[256 * 1024];
char gMapsBuffer[16384];
char gPath[4096 + 128];
char gTempPath[4096 + 128];

// Appends to a fixed buffer; what does not fit is dropped and the report is
// then not written (a cut JSON text would be useless).
class Writer {
 public:
  Writer(char* buffer, size_t capacity) : buffer_(buffer), capacity_(capacity) {}

  void raw(const char* text, size_t length) {
    if (length > capacity_ - length_) {
      overflow_ = true;
      return;
    }
    memcpy(buffer_ + length_, text, length);
    length_ += length;
  }
  void text(const char* text) { raw(text, strlen(text)); }
  void byte(char c) { raw(&c, 1); }

  void decimal(uint64_t value, size_t minDigits = 1) {
    char digits[24];
    size_t n = 0;
    do {
      digits[n++] = static_cast<char>('0' + value % 10);
      value /= 10;
    } while (value > 0);
    while (n < minDigits && n < sizeof digits) digits[n++] = '0';
    while (n > 0) byte(digits[--n]);
  }
  void signedDecimal(long long value) {
    if (value < 0) {
      byte('-');
      decimal(static_cast<uint64_t>(-(value + 1)) + 1);
    } else {
      decimal(static_cast<uint64_t>(value));
    }
  }
  void hex(uintptr_t value) {
    static const char kDigits[] = "0123456789abcdef";
    char digits[2 * sizeof value];
    size_t n = 0;
    do {
      digits[n++] = kDigits[value & 0xf];
      value >>= 4;
    } while (value > 0);
    text("0x");
    while (n > 0) byte(digits[--n]);
  }
  void quotedHex(uintptr_t value) {
    byte('"');
    hex(value);
    byte('"');
  }

  // A JSON string. Well-formed UTF-8 is kept; any other byte becomes '?', so
  // the text always parses.
  void jsonString(const char* text, size_t length) {
    byte('"');
    size_t i = 0;
    while (i < length) {
      unsigned char c = static_cast<unsigned char>(text[i]);
      if (c == '"' || c == '\\') {
        byte('\\');
        byte(static_cast<char>(c));
        ++i;
      } else if (c < 0x20 || c == 0x7f) {
        static const char kDigits[] = "0123456789abcdef";
        char escape[6] = {'\\', 'u', '0', '0', kDigits[c >> 4], kDigits[c & 0xf]};
        raw(escape, sizeof escape);
        ++i;
      } else if (c < 0x80) {
        byte(static_cast<char>(c));
        ++i;
      } else {
        size_t n = core::utf8SequenceLength(std::string_view(text, length), i);
        if (n == 0) {
          byte('?');
          ++i;
        } else {
          raw(text + i, n);
          i += n;
        }
      }
    }
    byte('"');
  }

  size_t length() const { return length_; }
  bool overflow() const { return overflow_; }

 private:
  char* buffer_;
  size_t capacity_;
  size_t length_ = 0;
  bool overflow_ = false;
};

const char* signalName(int sig) {
  switch (sig) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGILL: return "SIGILL";
    case SIGFPE: return "SIGFPE";
    case SIGABRT: return "SIGABRT";
    default: return "SIGNAL";
  }
}

const char* signalDescription(int sig) {
  switch (sig) {
    case SIGSEGV: return "Segmentation fault";
    case SIGBUS: return "Bus error";
    case SIGILL: return "Illegal instruction";
    case SIGFPE: return "Floating-point exception";
    case SIGABRT: return "Abort";
    default: return "Fatal signal";
  }
}

uintptr_t programCounter(void* context) {
  if (!context) return 0;
  auto* uc = static_cast<ucontext_t*>(context);
#if defined(__x86_64__)
  return static_cast<uintptr_t>(uc->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
  return static_cast<uintptr_t>(uc->uc_mcontext.pc);
#elif defined(__i386__)
  return static_cast<uintptr_t>(uc->uc_mcontext.gregs[REG_EIP]);
#else
  (void)uc;
  return 0;
#endif
}

// The crashing thread's frames, innermost first, starting at the faulting
// instruction when the unwinder found it.
int collectFrames(void* context) {
  uintptr_t pc = programCounter(context);
  int count = backtrace(gFrames, kMaxFrames);
  if (count < 0) count = 0;
  int first = -1;
  for (int i = 0; i < count; ++i) {
    if (reinterpret_cast<uintptr_t>(gFrames[i]) == pc) {
      first = i;
      break;
    }
  }
  if (first > 0) {
    memmove(gFrames, gFrames + first, static_cast<size_t>(count - first) * sizeof gFrames[0]);
    return count - first;
  }
  if (first == 0 || pc == 0) return count;
  // The unwinder did not get through the signal frame: keep at least the pc.
  memmove(gFrames + 1, gFrames, static_cast<size_t>(count) * sizeof gFrames[0]);
  gFrames[0] = reinterpret_cast<void*>(pc);
  return count + 1;
}

bool parseHex(const char*& p, const char* end, uintptr_t& value) {
  value = 0;
  const char* start = p;
  while (p < end) {
    char c = *p;
    unsigned digit;
    if (c >= '0' && c <= '9') digit = static_cast<unsigned>(c - '0');
    else if (c >= 'a' && c <= 'f') digit = static_cast<unsigned>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') digit = static_cast<unsigned>(c - 'A' + 10);
    else break;
    value = (value << 4) | digit;
    ++p;
  }
  return p > start;
}

void skipField(const char*& p, const char* end) {
  while (p < end && *p != ' ') ++p;
  while (p < end && *p == ' ') ++p;
}

// Run of consecutive mappings of one file: one loaded module.
struct ModuleRun {
  bool valid = false;
  char path[kModulePathMax];
  size_t pathLength = 0;
  uintptr_t base = 0;
  int image = -1;
};

// One line of /proc/self/maps: "start-end perms offset dev inode   path".
void mapLine(const char* line, const char* end, int frameCount, ModuleRun& run) {
  const char* p = line;
  uintptr_t start, stop, offset;
  if (!parseHex(p, end, start) || p >= end || *p != '-') return;
  ++p;
  if (!parseHex(p, end, stop)) return;
  while (p < end && *p == ' ') ++p;
  skipField(p, end);  // perms
  if (!parseHex(p, end, offset)) return;
  while (p < end && *p == ' ') ++p;
  skipField(p, end);  // device
  skipField(p, end);  // inode
  if (p >= end || *p != '/') return;  // anonymous, [stack], [vdso]...
  size_t length = static_cast<size_t>(end - p);
  if (length >= kModulePathMax) length = kModulePathMax - 1;
  bool same = run.valid && offset != 0 && length == run.pathLength && memcmp(run.path, p, length) == 0;
  if (!same) {
    run.valid = true;
    memcpy(run.path, p, length);
    run.path[length] = '\0';
    run.pathLength = length;
    run.base = offset <= start ? start - offset : start;
    run.image = -1;
  }
  if (run.image >= 0) gImages[run.image].end = stop;
  for (int f = 0; f < frameCount; ++f) {
    auto address = reinterpret_cast<uintptr_t>(gFrames[f]);
    if (gFrameImage[f] >= 0 || address < start || address >= stop) continue;
    if (run.image < 0) {
      if (gImageCount >= kMaxFrames) continue;
      run.image = gImageCount++;
      Image& image = gImages[run.image];
      memcpy(image.path, run.path, run.pathLength + 1);
      image.base = run.base;
      image.end = stop;
    }
    gFrameImage[f] = run.image;
  }
}

ModuleRun gRun;

void resolveModules(int frameCount) {
  gImageCount = 0;
  for (int f = 0; f < frameCount; ++f) gFrameImage[f] = -1;
  int fd = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  ModuleRun& run = gRun;
  run.valid = false;
  size_t have = 0;
  bool skipping = false;  // inside a line longer than the buffer
  for (;;) {
    ssize_t got = read(fd, gMapsBuffer + have, sizeof gMapsBuffer - have);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    have += static_cast<size_t>(got);
    size_t lineStart = 0;
    for (size_t i = 0; i < have; ++i) {
      if (gMapsBuffer[i] != '\n') continue;
      if (!skipping) mapLine(gMapsBuffer + lineStart, gMapsBuffer + i, frameCount, run);
      skipping = false;
      lineStart = i + 1;
    }
    if (lineStart == 0 && have == sizeof gMapsBuffer) {
      skipping = true;
      have = 0;
    } else {
      memmove(gMapsBuffer, gMapsBuffer + lineStart, have - lineStart);
      have -= lineStart;
    }
  }
  close(fd);
}

const char* baseName(const char* path) {
  const char* slash = strrchr(path, '/');
  return slash ? slash + 1 : path;
}

// The event, one line of JSON.
bool buildReport(int sig, const siginfo_t* info, void* context, const timespec& now, size_t& length) {
  int frameCount = collectFrames(context);
  resolveModules(frameCount);
  long tid = syscall(SYS_gettid);

  Writer w(gReport, sizeof gReport);
  w.text("{\"event_id\":\"");
  w.text(gEventId);
  w.text("\",\"timestamp\":");
  w.decimal(static_cast<uint64_t>(now.tv_sec));
  w.byte('.');
  w.decimal(static_cast<uint64_t>(now.tv_nsec / 1000000), 3);
  w.text(gFixedFields);
  w.text(",\"exception\":{\"values\":[{\"type\":\"");
  w.text(signalName(sig));
  w.text("\",\"value\":\"");
  w.text(signalDescription(sig));
  bool fault = info && info->si_code > 0 && sig != SIGABRT;
  if (fault) {
    w.text(" at ");
    w.hex(reinterpret_cast<uintptr_t>(info->si_addr));
  }
  w.text("\",\"thread_id\":");
  w.signedDecimal(tid);
  w.text(",\"mechanism\":{\"type\":\"signalhandler\",\"handled\":false,\"meta\":{\"signal\":{\"number\":");
  w.decimal(static_cast<uint64_t>(sig));
  w.text(",\"code\":");
  w.signedDecimal(info ? info->si_code : 0);
  w.text(",\"name\":\"");
  w.text(signalName(sig));
  w.text("\"}}},\"stacktrace\":{\"frames\":[");
  // Outermost caller first, the crashing frame last.
  for (int f = frameCount - 1; f >= 0; --f) {
    auto address = reinterpret_cast<uintptr_t>(gFrames[f]);
    w.text("{\"instruction_addr\":");
    w.quotedHex(address);
    if (gFrameImage[f] >= 0) {
      const Image& image = gImages[gFrameImage[f]];
      w.text(",\"package\":");
      w.jsonString(image.path, strlen(image.path));
      w.text(",\"image_addr\":");
      w.quotedHex(image.base);
      // module+offset, readable before any symbolication
      Writer label(gMapsBuffer, sizeof gMapsBuffer);
      label.text(baseName(image.path));
      label.byte('+');
      label.hex(address - image.base);
      if (!label.overflow()) {
        w.text(",\"function\":");
        w.jsonString(gMapsBuffer, label.length());
      }
    }
    w.byte('}');
    if (f > 0) w.byte(',');
  }
  w.text("]}}]},\"debug_meta\":{\"images\":[");
  for (int i = 0; i < gImageCount; ++i) {
    const Image& image = gImages[i];
    if (i > 0) w.byte(',');
    w.text("{\"type\":\"elf\",\"code_file\":");
    w.jsonString(image.path, strlen(image.path));
    w.text(",\"image_addr\":");
    w.quotedHex(image.base);
    w.text(",\"image_size\":");
    w.decimal(image.end - image.base);
    w.byte('}');
  }
  w.text("]}}\n");
  length = w.length();
  return !w.overflow();
}

void writeReport(int sig, siginfo_t* info, void* context) {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  Writer path(gPath, sizeof gPath - 8);
  path.text(gFolder);
  path.byte('/');
  path.decimal(static_cast<uint64_t>(now.tv_sec) * 1000000000ull + static_cast<uint64_t>(now.tv_nsec), kTimeDigits);
  path.byte('-');
  path.text(gEventId);
  path.text(kCrashReportSuffix);
  path.byte('\0');
  Writer temp(gTempPath, sizeof gTempPath);
  temp.raw(gPath, path.length() - 1);
  temp.text(".tmp");
  temp.byte('\0');
  if (path.overflow() || temp.overflow()) return;

  size_t length = 0;
  if (!buildReport(sig, info, context, now, length)) return;
  int fd = open(gTempPath, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return;
  core::writeAll(fd, gReport, length);
  fsync(fd);
  close(fd);
  rename(gTempPath, gPath);
}

// Puts back the handler that was there before ours and lets the signal reach
// it: a fault happens again when the instruction is retried on return; a sent
// signal (kill, raise, abort) is sent again and stays pending until we return.
void passOn(int sig, const siginfo_t* info) {
  sigaction(sig, &gPrevious[sig], nullptr);
  if (!info || info->si_code <= 0) raise(sig);
}

void onFatalSignal(int sig, siginfo_t* info, void* context) {
  int savedErrno = errno;
  long self = syscall(SYS_gettid);
  long expected = 0;
  if (!gHandlingThread.compare_exchange_strong(expected, self)) {
    // Another thread is writing the report and will end the process; a second
    // signal on the writing thread itself means the writing failed.
    if (expected != self) {
      for (int i = 0; i < 1000; ++i) {
        timespec pause{0, 10 * 1000 * 1000};
        nanosleep(&pause, nullptr);
      }
    }
    passOn(sig, info);
    errno = savedErrno;
    return;
  }
  writeReport(sig, info, context);
  passOn(sig, info);
  errno = savedErrno;
}

void installAltStack() {
  stack_t current{};
  if (sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE) && current.ss_size >= kAltStackBytes) {
    return;
  }
  void* memory = mmap(nullptr, kAltStackBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) return;
  stack_t stack{};
  stack.ss_sp = memory;
  stack.ss_size = kAltStackBytes;
  if (sigaltstack(&stack, nullptr) != 0) munmap(memory, kAltStackBytes);
}

std::string jsonText(const std::string& value) {
  return nlohmann::json(value).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

bool crashReportFileNameIsValid(const std::string& name) {
  const size_t suffixLength = strlen(kCrashReportSuffix);
  if (name.size() != kTimeDigits + 1 + kEventIdLength + suffixLength) return false;
  for (size_t i = 0; i < kTimeDigits; ++i) {
    if (name[i] < '0' || name[i] > '9') return false;
  }
  if (name[kTimeDigits] != '-') return false;
  for (size_t i = kTimeDigits + 1; i < kTimeDigits + 1 + kEventIdLength; ++i) {
    char c = name[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return name.compare(kTimeDigits + 1 + kEventIdLength, suffixLength, kCrashReportSuffix) == 0;
}

bool crashSignalHandlerInstall(const CrashSignalSetup& setup) {
  if (gInstalled) return false;
  if (setup.folder.size() >= sizeof gFolder || setup.eventId.size() != kEventIdLength) return false;
  gInstalled = true;
  memcpy(gFolder, setup.folder.c_str(), setup.folder.size() + 1);
  memcpy(gEventId, setup.eventId.c_str(), kEventIdLength + 1);
  gFixedFields = (new std::string(",\"platform\":\"native\",\"level\":\"fatal\",\"release\":" + jsonText(setup.release) +
                                  ",\"environment\":" + jsonText(setup.environment) +
                                  ",\"sdk\":{\"name\":\"" + std::string(kCrashReporterSdkName) +
                                  "\",\"version\":\"" + kCrashReporterSdkVersion + "\"}"))
                     ->c_str();

  // Loads the unwinder now, not inside the handler.
  void* warm[4];
  backtrace(warm, 4);
  installAltStack();

  struct sigaction action {};
  action.sa_sigaction = onFatalSignal;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  for (int sig : kFatalSignals) sigaddset(&action.sa_mask, sig);
  for (int sig : kFatalSignals) sigaction(sig, &action, &gPrevious[sig]);
  return true;
}
