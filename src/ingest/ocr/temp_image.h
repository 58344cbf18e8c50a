#pragma once
// Temporary PNG files, for the engines that read images from a path.

#include <string>

#include "ingest/ocr/image.h"

namespace zirn::readers {

// Writes `img` as PNG to a new file in the temporary folder ($TMPDIR, else
// /tmp), created with mode 0600 and a unique name ending in ".png", and
// returns its path. The caller owns the file (see TempImageFile). Throws
// ImageError or std::system_error when it can't.
std::string _image_to_path(const Image& img);

// Owns a temporary file: removes it when the guard ends, on every path;
// errors while removing are ignored.
class TempImageFile {
 public:
  explicit TempImageFile(const Image& img) : path_(_image_to_path(img)) {}
  ~TempImageFile();
  TempImageFile(const TempImageFile&) = delete;
  TempImageFile& operator=(const TempImageFile&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace zirn::readers
