# Sourced by the update tests: velkora_publish_tree VERSION RELEASE_DIR OUT_DIR
# writes the tree the client reads, as velkora-publish does (which is native
# and not part of the Windows build): version.txt without a line break,
# VERSION/update.txt with CR LF lines "md5|size|name", and the files.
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
}
