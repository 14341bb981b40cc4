#include "orvane_base_utils/depth_png.hpp"

#include "orvane_base_utils/image_header.hpp"

#include <png.h>

#include <cstring>

namespace orvane_base_utils
{
namespace
{

/// What the callbacks share with readRows. Only plain data: libpng leaves by longjmp, which must
/// not pass over an object with a destructor.
struct DepthPngRead
{
  const unsigned char * bytes;
  std::size_t size;
  std::size_t offset;
  unsigned char * pixels;
  std::size_t row_step;
  png_uint_32 width;
  png_uint_32 height;
  png_uint_32 rows_done;
  char error[200];
};

/// What takeRow's longjmp passes once the last row is read (libpng's errors pass 1).
constexpr int kRowsDone = 2;

void readFromMemory(png_structp png, png_bytep out, png_size_t length)
{
  auto * read = static_cast<DepthPngRead *>(png_get_io_ptr(png));
  if (length > read->size - read->offset) {
    png_error(png, "file cut short");
  }
  std::memcpy(out, read->bytes + read->offset, length);
  read->offset += length;
}

void onError(png_structp png, png_const_charp message)
{
  auto * read = static_cast<DepthPngRead *>(png_get_error_ptr(png));
  std::strncpy(read->error, message, sizeof(read->error) - 1);
  png_longjmp(png, 1);
}

void onWarning(png_structp, png_const_charp) {}

/// Called by libpng with each row once its filter is undone and its bytes swapped: the row is
/// copied out, and after the last one the read stops before libpng goes on to inflate whatever
/// the image data stream holds beyond the rows.
void takeRow(png_structp png, png_row_infop row_info, png_bytep data)
{
  auto * read = static_cast<DepthPngRead *>(png_get_error_ptr(png));
  const png_uint_32 row = png_get_current_row_number(png);
  if (row >= read->height || row_info->rowbytes != std::size_t{read->width} * 2) {
    onError(png, "unexpected row");
  }
  std::memcpy(read->pixels + row * read->row_step, data, row_info->rowbytes);
  read->rows_done = row + 1;
  if (read->rows_done == read->height) {
    png_longjmp(png, kRowsDone);
  }
}

/// The PNG's header, then its rows, into `read->pixels` (allocated by `allocate` once the header
/// is read). No C++ object lives here: every way out of libpng is a longjmp to this frame.
bool readRows(png_structp png, png_infop info, DepthPngRead * read, unsigned char * (*allocate)(void *, png_uint_32,
  png_uint_32, std::size_t *), void * target)
{
  switch (setjmp(png_jmpbuf(png))) {
    case 0: break;
    case kRowsDone: return true;
    default: return false;  // an error, even one met after the last row
  }
  png_set_read_fn(png, read, readFromMemory);
  // Text, profile and unknown ancillary chunks are discarded unread: never inflated nor copied.
  static const png_byte kIgnored[] = "tEXt\0zTXt\0iTXt\0iCCP\0sPLT\0eXIf";
  png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, nullptr, 0);
  png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, kIgnored, 6);
  png_read_info(png, info);
  if (png_get_bit_depth(png, info) != 16 || png_get_color_type(png, info) != PNG_COLOR_TYPE_GRAY ||
    png_get_interlace_type(png, info) != PNG_INTERLACE_NONE || png_get_valid(png, info, PNG_INFO_tRNS) != 0)
  {
    onError(png, "not a plain 16-bit grey PNG without transparency");
  }
  read->width = png_get_image_width(png, info);
  read->height = png_get_image_height(png, info);
  read->pixels = allocate(target, read->width, read->height, &read->row_step);
  // PNG stores samples big-endian; the image holds them in the host's order.
  const png_uint_16 probe = 1;
  if (*reinterpret_cast<const unsigned char *>(&probe) == 1) {
    png_set_swap(png);
  }
  png_set_read_user_transform_fn(png, takeRow);
  png_read_update_info(png, info);
  for (png_uint_32 row = 0; row < read->height; ++row) {
    png_read_row(png, nullptr, nullptr);
  }
  return false;  // takeRow leaves by kRowsDone after the last row; IHDR refuses a height of 0
}

unsigned char * allocateDepth(void * target, png_uint_32 width, png_uint_32 height, std::size_t * row_step)
{
  auto * depth = static_cast<cv::Mat *>(target);
  depth->create(static_cast<int>(height), static_cast<int>(width), CV_16UC1);
  *row_step = depth->step[0];
  return depth->data;
}

}  // namespace

bool readDepthPng(const std::vector<unsigned char> & bytes, cv::Mat & depth, std::string & error)
{
  DepthPngRead read{};
  read.bytes = bytes.data();
  read.size = bytes.size();
  read.offset = 8;
  if (bytes.size() < 8 || png_sig_cmp(bytes.data(), 0, 8) != 0) {
    error = "not a PNG";
    return false;
  }
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &read, onError, onWarning);
  png_infop info = png == nullptr ? nullptr : png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    error = "out of memory";
    return false;
  }
  png_set_sig_bytes(png, 8);
  png_set_user_limits(png, kMaxImageSide, kMaxImageSide);
  cv::Mat image;
  const bool ok = readRows(png, info, &read, allocateDepth, &image);
  png_destroy_read_struct(&png, &info, nullptr);
  if (!ok) {
    error = read.error[0] != '\0' ? read.error : "the image data ends before its rows";
    return false;
  }
  depth = image;
  return true;
}

}  // namespace orvane_base_utils
