#pragma once
// Test helper: a small PDF that sends a PDF library round in circles, made
// from a recipe rather than kept as a fixture.

#include <cstdio>
#include <string>
#include <vector>

namespace zirn::testing {

// One page whose content stream names itself in its dictionary: `entry` is
// written before " 4 0 R", the stream's own reference ("/Length" gives
// "/Length 4 0 R"; "/Length 10 /Filter" a filter that is the stream).
inline std::string self_referring_pdf(const std::string& entry) {
  const std::vector<std::string> objects = {
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Contents 4 0 R >>",
      "<< " + entry + " 4 0 R >>\nstream\nBT /F1 12 Tf 10 10 Td (loop) Tj ET\nendstream",
  };
  std::string pdf = "%PDF-1.4\n";
  std::vector<std::size_t> offsets;
  for (std::size_t index = 0; index < objects.size(); ++index) {
    offsets.push_back(pdf.size());
    pdf += std::to_string(index + 1) + " 0 obj\n" + objects[index] + "\nendobj\n";
  }
  const std::size_t table = pdf.size();
  pdf += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (const std::size_t offset : offsets) {
    char line[32];
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", offset);
    pdf += line;
  }
  pdf += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
         std::to_string(table) + "\n%%EOF\n";
  return pdf;
}

}  // namespace zirn::testing
