// Small PDF files written by hand for the renderer's tests.
#pragma once

#include <string>
#include <vector>

namespace tarnwick::render::testing {

struct TestPage {
  double width = 595;  // MediaBox in points
  double height = 842;
  int rotate = 0;                   // the page's /Rotate
  std::string content;              // the page's content stream
  std::string resources = "<< >>";  // the page's resource dictionary
};

// A PDF with the given pages (possibly none).
[[nodiscard]] std::string MakePDF(const std::vector<TestPage>& pages);

// A one-page PDF whose page draws a tiny square 10^depth times through
// nested form XObjects: it keeps any renderer busy for a very long time.
[[nodiscard]] std::string MakeSlowPDF(int depth);

// A one-page PDF with an embedded font whose stream inflates to about
// `inflated` bytes of zeros.
[[nodiscard]] std::string MakeFontBombPDF(size_t inflated);

// A one-page PDF whose page tree claims `claimed` pages.
[[nodiscard]] std::string MakeOverCountedPDF(int claimed);

// A PDF whose page tree claims and seems to hold two pages, but whose first
// branch claims five pages for its one: the second page cannot be found.
[[nodiscard]] std::string MakeMissingPagePDF();

// A fresh temporary folder, removed by the caller.
[[nodiscard]] std::string MakeTempDir();
void RemoveTree(const std::string& dir);
// Writes data to dir/name and returns the path.
std::string WriteFile(const std::string& dir, const std::string& name, const std::string& data);

}  // namespace tarnwick::render::testing
