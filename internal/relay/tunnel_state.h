// The tunnel registry on disk, so that a restarted relay gives each returning
// agent its old public port. Tokens are kept only as SHA-256 hashes: the file
// lets nobody take over a tunnel.
//
// The file is text: a header line, one line a tunnel, and a closing line with
// their count, which tells a whole file from a cut one:
//   korvale-relay tunnels 2
//   <token hash, 64 hex digits> <tunnel id> <public port> <name, or ->
//   end <count>
// Version 1, without the names, is read too.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "errors/error.h"

namespace relay {

struct SavedTunnel {
  std::string token_hash;  // HashToken of its token
  std::string id;
  int port = 0;
  std::string name;  // the name it holds, or empty
};

// The token's SHA-256 in lower-case hex.
std::string HashToken(std::string_view token);

std::string EncodeTunnels(const std::vector<SavedTunnel>& tunnels);

// The tunnels in text; an error naming the first line that is not as
// EncodeTunnels writes it (or as version 1 did), a repeated hash, id or
// name, or a missing end.
errors::Result<std::vector<SavedTunnel>> DecodeTunnels(std::string_view text);

}  // namespace relay
