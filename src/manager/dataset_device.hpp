#pragma once
// parse_dataset_device: the tensor device a training dataset makes its batches on, as the
// dataset options name it. Its own rule, older than the training device's and stricter about
// its texts: "cpu", "cuda", "cuda:N" and "metal", nothing else.

#include <expected>
#include <string>
#include <string_view>

#include "tensor/device.hpp"

namespace vornek::manager {

//! Reads `input` trimmed of Unicode white space, ASCII letters taken in small letters: "cpu" is
//! the CPU; "cuda", "cuda:N" (an optional "+", then digits that fit 64 bits) and "metal" name
//! devices that this build cannot open. Failures, quoting the trimmed text as given:
//! "failed to open cuda:0: {why}", "failed to open CUDA device {text}: {why}", "failed to open
//! metal:0: {why}", "invalid CUDA device {text}: expected 'cuda:N'" and "unrecognized device
//! {text}: expected 'cpu', 'cuda', 'cuda:N', or 'metal'".
std::expected<tensor::Device, std::string> parse_dataset_device(std::string_view input);

}  // namespace vornek::manager
