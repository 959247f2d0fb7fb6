// The file side of corvaneboot-stamp: reading the input, refusing to write
// over it, and writing the copy so that nothing is left when a step fails.

#include "platform/whole_file.h"
#include "tools/parameter_stamp.h"

bool StampFile(const std::string& input, const std::string& output, const std::string& parameter,
               std::string& error) {
  if (output == input) {
    error = "the output path is the input path; the input is never changed";
    return false;
  }
  std::string image;
  TWholeFileInfo in_info;
  if (!ReadWholeFile(input, image, &in_info, &error)) return false;
  uint64_t out_device = 0, out_inode = 0;
  if (ReadFileIdentity(output, out_device, out_inode) && out_device == in_info.device &&
      out_inode == in_info.inode) {
    error = "the output " + output +
            " is the input file under another name; the input is "
            "never changed";
    return false;
  }
  std::string stamped;
  if (!StampImage(image, parameter, stamped, error)) return false;

  return ReplaceWholeFile(output, stamped, in_info.mode, &error);
}

bool ShowFile(const std::string& path, std::string& report, std::string& error) {
  std::string image;
  TWholeFileInfo info;
  if (!ReadWholeFile(path, image, &info, &error)) return false;
  std::string parameter;
  if (!ReadStampedParameter(image, parameter, error)) return false;
  report = DescribeParameterString(parameter);
  return true;
}
