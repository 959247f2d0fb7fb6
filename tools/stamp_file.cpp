// The file side of corvaneboot-stamp: reading the input, refusing to write
// over it, and writing the copy so that nothing is left when a step fails.

#include "pack/signature_file.h"
#include "platform/whole_file.h"
#include "tools/parameter_stamp.h"

bool StampFile(const std::string& input, const std::string& output, const std::string& parameter,
               std::string& error) {
  // This overload always stamps parameter and never a publisher key.
  return StampFile(input, output, std::optional<std::string>(parameter), std::nullopt, error);
}

// Either part may be absent: without parameter the parameter blocks are copied as they are,
// without publisher_key the publisher key block is.
bool StampFile(const std::string& input, const std::string& output,
               const std::optional<std::string>& parameter,
               const std::optional<std::string>& publisher_key, std::string& error) {
  // The string comparison catches only the same spelling; the device and inode check below catches
  // other names for the same file.
  if (output == input) {
    error = "the output path is the input path; the input is never changed";
    return false;
  }
  std::string image;
  TWholeFileInfo in_info;
  if (!ReadWholeFile(input, image, &in_info, &error)) return false;
  uint64_t out_device = 0, out_inode = 0;
  // When the identity of output cannot be read, this check passes and the write goes ahead.
  if (ReadFileIdentity(output, out_device, out_inode) && out_device == in_info.device &&
      out_inode == in_info.inode) {
    error = "the output " + output +
            " is the input file under another name; the input is "
            "never changed";
    return false;
  }
  std::string stamped = image;
  if (parameter && !StampImage(image, *parameter, stamped, error)) return false;
  if (publisher_key) {
    std::string keyed;
    if (!StampPublisherKey(stamped, *publisher_key, keyed, error)) return false;
    stamped.swap(keyed);
  }

  // The output gets the input's mode bits, and ReplaceWholeFile writes it in one step or reports
  // why it did not.
  return ReplaceWholeFile(output, stamped, in_info.mode, &error);
}

bool ShowFile(const std::string& path, std::string& report, std::string& error) {
  std::string image;
  TWholeFileInfo info;
  if (!ReadWholeFile(path, image, &info, &error)) return false;
  std::string parameter;
  if (!ReadStampedParameter(image, parameter, error)) return false;
  report = DescribeParameterString(parameter);
  std::string key_text, key_error;
  // Three outcomes: no key block in the image, an empty key text, or a key text that either
  // decodes to a key id or is reported as unusable.
  if (!ReadStampedPublisherKey(image, key_text, key_error)) {
    report += "publisher key: no publisher key block (publications are not checked)\n";
  } else if (key_text.empty()) {
    report += "publisher key: none (publications are not checked)\n";
  } else {
    std::string raw;
    report += "publisher key: " + key_text +
              (DecodePublisherKey(key_text, raw, &key_error)
                   ? " (key id " + PublisherKeyId(raw) + ")\n"
                   : " (unusable: " + key_error + "; the launcher starts no browser)\n");
  }
  return true;
}
