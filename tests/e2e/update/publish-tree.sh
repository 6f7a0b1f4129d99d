# Sourced by the update tests.
#
# velkora_publish_tree VERSION RELEASE_DIR OUT_DIR [KEY [NUMBER]] writes the
# tree the client reads, as velkora-publish does (which is native and not part
# of the Windows build): version.txt without a line break, VERSION/update.txt
# with CR LF lines "md5|size|name", the files, and VERSION/update.sig signed
# with KEY (default: $VELKORA_TEST_KEY, the build's first test key).
#
# velkora_sign_tree VERSION OUT_DIR [KEY [NUMBER]] (re)writes VERSION/update.sig
# over whatever VERSION/update.txt lists now, each name with the size and
# SHA-256 of the file served under it (of nothing, for a name no file
# answers): a test that edits update.txt calls it to sign the edited list.
#
# NUMBER is the release number; by default one more than the last one signed
# with OUT_DIR's parent folder, so that a run's releases only ever grow.
velkora_publish_tree() {
  local version=$1 release=$2 out=$3
  mkdir -p "$out/$version"
  printf '%s' "$version" >"$out/version.txt"
  : >"$out/$version/update.txt"
  local name
  while IFS= read -r -d '' name; do
    name=${name#./}
    mkdir -p "$out/$version/$(dirname "$name")"
    cp "$release/$name" "$out/$version/$name"
    printf '%s|%s|%s\r\n' "$(md5sum <"$release/$name" | cut -d' ' -f1)" \
      "$(stat -c %s "$release/$name")" "$name" >>"$out/$version/update.txt"
  done < <(cd "$release" && find . -type f -print0 | sort -z)
  velkora_sign_tree "$version" "$out" "${4:-}" "${5:-}"
}

# The r and s of an ECDSA signature in DER, as 128 lowercase hex digits.
velkora_der_to_rs() {
  openssl asn1parse -inform DER -in "$1" | awk -F: '/INTEGER/ {
    v = $NF; sub(/^0+/, "", v)
    while (length(v) < 64) v = "0" v
    printf "%s", tolower(v) }'
}

velkora_sign_tree() {
  local version=$1 out=$2 key=${3:-$VELKORA_TEST_KEY} number=${4:-}
  local LC_ALL=C # lengths in bytes
  local dir=$out/$version counter
  counter=$(dirname "$out")/.release-number
  if [ -z "$number" ]; then
    number=$(($(cat "$counter" 2>/dev/null || echo 0) + 1))
  fi
  if [ "$number" -gt "$(cat "$counter" 2>/dev/null || echo 0)" ]; then
    echo "$number" >"$counter"
  fi
  local part=$dir/.signed-part sha size name
  {
    printf 'velkora-release-signature 1\n'
    printf 'version %s %s\n' "${#version}" "$version"
    printf 'release %s\n' "$number"
    while IFS='|' read -r _ _ name; do
      name=${name%$'\r'}
      if [ -f "$dir/$name" ]; then
        sha=$(sha256sum <"$dir/$name" | cut -d' ' -f1)
        size=$(stat -c %s "$dir/$name")
      else
        sha=$(printf '' | sha256sum | cut -d' ' -f1)
        size=0
      fi
      printf 'file %s %s %s %s\n' "$sha" "$size" "${#name}" "$name"
    done <"$dir/update.txt"
  } >"$part"
  openssl dgst -sha256 -sign "$key" -out "$part.der" "$part"
  { cat "$part" && printf 'signature %s\n' "$(velkora_der_to_rs "$part.der")"; } >"$dir/update.sig"
  rm -f "$part" "$part.der"
}
