// PDF documents for tests.
#pragma once

#include <cstddef>
#include <string>

// A small, complete PDF document carrying the text as a comment.
inline std::string SmallPdf(const std::string& text) {
  return "%PDF-1.4\n1 0 obj << /Type /Catalog /Pages 2 0 R >> endobj\n"
         "2 0 obj << /Type /Pages /Kids [] /Count 0 >> endobj\n% " +
         text + "\ntrailer << /Root 1 0 R >>\n%%EOF\n";
}

// A PDF document of about `size` bytes, distinct per seed.
inline std::string MakePdf(size_t size, unsigned seed = 1) {
  std::string pdf = "%PDF-1.4\n%\xe2\xe3\xcf\xd3\n1 0 obj << /Type /Catalog >> endobj\n";
  unsigned x = seed * 2654435761u + 12345u;
  while (pdf.size() + 16 < size) {
    x = x * 1103515245u + 12345u;
    pdf.push_back(static_cast<char>(x >> 24));
  }
  pdf += "\n%%EOF\n";
  return pdf;
}
