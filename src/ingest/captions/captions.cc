/*
 * Turns images into text with the shared caption model. _caption_image loads the model if needed,
 * keeps its own reference for the whole run and asks both tasks in order. The Word and PDF helpers
 * decode each picture, apply the CAPTION_MIN_SIDE floor and collect the non-blank captions. A
 * failure is caught per picture, and any failure inside a caption makes that caption empty.
 */
#include "ingest/captions/captions.h"

#include <array>
#include <vector>

#include "common/text.h"
#include "ingest/captions/caption_model.h"
#include "ingest/ocr/image_codec.h"
#include "ingest/ocr/image_transform.h"
#include "ingest/ocr/pdf_page_images.h"
#include "ingest/readers/ooxml_package.h"
#include "ingest/readers/pdf_reader_pages.h"

namespace zirn::readers {
namespace {

constexpr std::array<const char*, 2> CAPTION_TASKS = {"<MORE_DETAILED_CAPTION>", "<OCR>"};
constexpr int CAPTION_MAX_NEW_TOKENS = 512;
constexpr int CAPTION_BEAMS = 3;

std::string caption_or_throw(const ImageInput& img, const LoadedCaptionModel& loaded) {
  // The opened and converted images are built only when needed. The references then point at
  // whichever image applies, so an input that is already RGB is not copied.
  Image opened = img.is_path() ? open_image(img.path()) : Image();
  const Image& image = img.is_path() ? opened : img.image();
  const Image converted = image.channels == 3 ? Image() : to_rgb(image);
  const Image& rgb = image.channels == 3 ? image : converted;
  std::vector<std::string> parts;
  for (const char* task : CAPTION_TASKS) {
    const std::optional<std::string> answer =
        loaded.model->run_task(*loaded.processor, task, rgb, CAPTION_MAX_NEW_TOKENS, CAPTION_BEAMS);
    // A task with no answer, or a blank one, adds nothing. An exception from either task abandons
    // the parts already gathered.
    if (!answer) continue;
    const std::string_view stripped = strip(*answer);
    if (!stripped.empty()) parts.emplace_back(stripped);
  }
  return join(parts, "\n");
}

}  // namespace

std::string _caption_image(const ImageInput& img) {
  if (!_load_florence()) return "";
  // Held for the whole caption: a release meanwhile does not pull it away.
  const std::optional<LoadedCaptionModel> loaded = loaded_caption_model();
  if (!loaded) return "";
  try {
    return caption_or_throw(img, *loaded);
  } catch (...) {
    return "";
  }
}

std::string _caption_docx_images(OoxmlPackage& doc, const std::string& main_part) {
  std::vector<std::string> blocks;
  for (const Relationship& relationship : doc.relationships(main_part)) {
    // Every relationship whose type contains "image" is tried; a target that cannot be read or
    // decoded lands in the catch below.
    if (relationship.type.find("image") == std::string::npos) continue;
    try {
      const Image picture = decode_image(doc.read_part(relationship.target));
      if (picture.width < CAPTION_MIN_SIDE || picture.height < CAPTION_MIN_SIDE) continue;
      const std::string caption = _caption_image(picture);
      if (!strip(caption).empty()) blocks.push_back("[VISUAL]\n" + caption);
    } catch (...) {
      // A picture that cannot be read costs only its own caption.
    }
  }
  return join(blocks, "\n\n");
}

std::string _caption_page_images(const PdfPageRef& page) {
  if (!page.images) return "";
  std::vector<std::string> captions;
  for (const PdfPageImage& image : page.images->page_images(page.index)) {
    try {
      // The declared size is checked first, so small images are never decoded; the decoded image
      // is then checked against the same floor.
      if (image.width < CAPTION_MIN_SIDE || image.height < CAPTION_MIN_SIDE) continue;
      const Image decoded = image.decode();
      if (decoded.width < CAPTION_MIN_SIDE || decoded.height < CAPTION_MIN_SIDE) continue;
      std::string caption = _caption_image(decoded);
      if (!strip(caption).empty()) captions.push_back(std::move(caption));
    } catch (...) {
      // Skipped, like a picture that cannot be opened.
    }
  }
  return join(captions, "\n");
}

}  // namespace zirn::readers
