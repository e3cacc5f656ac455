# Shared by the cluster tests: a folder of photographs and small checks.
# Sourced with CLI (ortholay-cli) and SOURCE (the repository) set.

# make_folder DIR: 14 photographs (the samples under other names, placed
# side by side), one of them named with a space, an ampersand and Chinese
# characters, so that escaped names cross the merge.
make_folder() {
    mkdir -p "$1"
    i=0
    for name in p00 p01 p02 p03 p04 p05 p06 p07 p08 p09 p10 p11 p12 "p13 &航照"; do
        sample=a0$((i % 3 + 1))
        cp "$SOURCE/samples/$sample.jpg" "$1/$name.jpg"
        printf '0.50\n0\n0\n-0.50\n%s.25\n2771000.75\n' $((304000 + 500 * i)) > "$1/$name.jgw"
        i=$((i + 1))
    done
}

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

# expect_failure MESSAGE OUT COMMAND...: the command exits 1 with MESSAGE
# alone on standard error, and OUT keeps its bytes.
expect_failure() {
    message=$1
    out=$2
    shift 2
    before=$(md5sum < "$out")
    set +e
    "$@" 2> "$work/err"
    code=$?
    set -e
    [ "$code" -eq 1 ] || fail "exit status $code, not 1: $*"
    [ "$(cat "$work/err")" = "$message" ] || fail "message '$(cat "$work/err")', not '$message'"
    [ "$(md5sum < "$out")" = "$before" ] || fail "$out changed by a failed merge"
}

# tile_sums DIR: the names and checksums of the tiles in DIR (files that
# are no photograph of the folder and no world file).
tile_sums() {
    (cd "$1" && find . -maxdepth 1 -type f -name '*_*_*.jpg' -print0 | sort -z | xargs -0r md5sum)
}

remove_tiles() {
    find "$1" -maxdepth 1 -type f -name '*_*_*.jpg' -delete
}
