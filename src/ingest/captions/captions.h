#pragma once
// Captions of images from the caption model (caption_model.h): what an
// image shows (the model's detailed caption) and the text it reads in it.

#include <string>

#include "ingest/ocr/image.h"

namespace zirn::readers {

class OoxmlPackage;

// Pictures smaller than this on either side are not captioned (PDF pages
// and Word documents).
inline constexpr int CAPTION_MIN_SIDE = 100;

// The answers to "<MORE_DETAILED_CAPTION>" and then "<OCR>" (512 new tokens,
// 3 beams each), each stripped, blank ones left out, joined by "\n". The
// image (a path is opened first) is converted to RGB when it is not. ""
// when no model can be loaded or anything fails; never throws.
std::string _caption_image(const ImageInput& img);

// The captions of the pictures of a Word document's main part `main_part`,
// in the order of its relationships whose type contains "image": each
// "[VISUAL]\n" + caption, joined by "\n\n". A picture that cannot be read
// or is too small is skipped; reading the relationships may throw.
std::string _caption_docx_images(OoxmlPackage& doc, const std::string& main_part);

}  // namespace zirn::readers
