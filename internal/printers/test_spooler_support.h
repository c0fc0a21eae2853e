// Test support for the spooler backend: FaultySpooler, an in-process
// spooler whose every procedure can be made to fail (for the faults CUPS
// cannot be made to produce), and small PDF files. For tests only.
#pragma once

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/platform/spooler.h"

namespace tarnwick::printers::testsupport {

class FaultySpooler : public platform::Spooler {
 public:
  struct Queue {
    std::string port;
    std::string driver;
    uint32_t attributes = 0;
  };
  // A raw document as the spooler took it.
  struct RawDoc {
    std::string queue, name, datatype, bytes;
    bool ended = false, aborted = false;
  };
  // A drawn document: its pages, each with the pixels StretchDIBits covered.
  struct DrawnDoc {
    std::string name;
    std::vector<int64_t> pagePixels;
    bool ended = false, aborted = false;
  };

  // ---- set up before use
  std::vector<std::pair<std::string, Queue>> queues;  // in enumeration order
  std::string defaultQueue;
  uint16_t defaultCopies = 1;  // the driver's default copy count in its DEVMODE
  int maxCopies = 999, duplexCap = 1, collateCap = 1;
  int dpi = 100, physW = 850, physH = 1100, offX = 0, offY = 0, printW = 850, printH = 1100;
  size_t writeLimit = 0;  // most bytes one WritePrinter call takes; 0: all
  // The procedure named fails with err after `after` successful calls.
  void Fail(const std::string& proc, base::Error err, int after = 0);
  // EnumPrinters blocks until Release.
  void Block();
  void Release();

  // ---- what happened (read after the call under test)
  std::vector<RawDoc> raw;
  std::vector<DrawnDoc> drawn;
  std::vector<uint8_t> dcDevMode;  // the DEVMODE CreateDC was given
  std::map<std::string, int> calls;
  std::atomic<int> enumerating{0};     // EnumPrinters calls running now
  std::atomic<int> maxEnumerating{0};  // the most that ever ran at once
  int openHandles = 0, openDCs = 0;

  base::Result<std::vector<platform::PrinterInfo2>> EnumPrinters() override;
  std::string GetDefaultPrinter() override;
  base::Result<platform::PrinterHandle> OpenPrinter(const std::string& name) override;
  std::string GetPrinterPort(platform::PrinterHandle h) override;
  void ClosePrinter(platform::PrinterHandle h) override;
  base::Status StartDocPrinter(platform::PrinterHandle h, const std::string& docName,
                               const std::string& datatype) override;
  base::Status StartPagePrinter(platform::PrinterHandle h) override;
  base::Result<size_t> WritePrinter(platform::PrinterHandle h,
                                    std::span<const uint8_t> data) override;
  base::Status EndPagePrinter(platform::PrinterHandle h) override;
  base::Status EndDocPrinter(const base::Context& ctx, platform::PrinterHandle h) override;
  void AbortPrinter(platform::PrinterHandle h) override;
  int DocumentProperties(platform::PrinterHandle h, const std::string& device,
                         std::span<uint8_t> out, std::span<const uint8_t> in, int mode) override;
  int DeviceCapabilities(const std::string& device, const std::string& port, int index) override;
  base::Result<platform::DeviceContext> CreateDC(const std::string& driver,
                                                 const std::string& device,
                                                 std::span<const uint8_t> devMode) override;
  void DeleteDC(platform::DeviceContext dc) override;
  int GetDeviceCaps(platform::DeviceContext dc, int index) override;
  int SetStretchBltMode(platform::DeviceContext dc, int mode) override;
  base::Status StartDoc(platform::DeviceContext dc, const std::string& docName) override;
  base::Status StartPage(platform::DeviceContext dc) override;
  base::Status EndPage(platform::DeviceContext dc) override;
  base::Status EndDoc(const base::Context& ctx, platform::DeviceContext dc) override;
  void AbortDoc(platform::DeviceContext dc) override;
  base::Status StretchDIBits(platform::DeviceContext dc, int xDest, int yDest, int wDest, int hDest,
                             int xSrc, int ySrc, int wSrc, int hSrc, const uint8_t* bits,
                             std::span<const uint8_t> bitmapInfo, uint32_t usage,
                             uint32_t rop) override;

 private:
  // Counts the call; the injected fault when it is due.
  base::Error fault(const std::string& proc);
  bool known(const std::string& name) const;

  struct Fault {
    base::Error err;
    int after = 0;
  };
  std::map<std::string, Fault> faults_;
  std::mutex mu_;  // guards blocked_ (the rest is used by one test thread)
  std::condition_variable cv_;
  bool blocked_ = false;
};

// A PDF with n pages (US Letter), each a grey box.
[[nodiscard]] std::string MakePagesPDF(int n);
// A PDF of three pages whose third cannot be found when it is rendered.
[[nodiscard]] std::string MakeBrokenThirdPagePDF();

}  // namespace tarnwick::printers::testsupport
