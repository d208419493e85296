#!/bin/sh
# Publishes a build of the agent as an update: signs it with an Ed25519 key and
# lays out the folder an update server (or `ombrel-testserver --updates-dir`)
# serves under /appupdates/.
#
#   scripts/sign-update.sh KEY PROGRAM UPDATES_DIR MAJOR MINOR [NAME] [PLATFORM]
#
# KEY is the private key in PEM, made once with
#   openssl genpkey -algorithm ed25519 -out update-signing-key.pem
# and its public half (openssl pkey -in KEY -pubout) is what the agent is built
# with (-DOMBREL_UPDATE_PUBLIC_KEY=...). Without that option every build folder
# makes a key pair of its own in build/.../update-keys, for tests.
# Writes UPDATES_DIR/NAME/PLATFORM/application, application.sig and
# version.txt (NAME defaults to ombrel, PLATFORM to linux). The version file
# names the program, its version and the program's SHA-256, and its last line
# is the key's signature of the lines before it: an agent installs only a
# release that the key vouches for as a whole, and only a newer one.
set -eu
if [ $# -lt 5 ]; then
  sed -n '6p' "$0" >&2
  exit 2
fi
key=$1 program=$2 dir=$3 major=$4 minor=$5 name=${6:-ombrel} platform=${7:-linux}
case "$major$minor" in *[!0-9]*) echo "MAJOR and MINOR are numbers" >&2; exit 2 ;; esac
case "$name$platform" in *[!A-Za-z0-9._-]*) echo "NAME and PLATFORM are plain names" >&2; exit 2 ;; esac
out="$dir/$name/$platform"
mkdir -p "$out"
cp "$program" "$out/application.tmp"
openssl pkeyutl -sign -rawin -inkey "$key" -in "$out/application.tmp" -out "$out/application.sig.tmp"
sha256=$(openssl dgst -sha256 -r "$out/application.tmp" | cut -d' ' -f1)
printf 'appname=%s\nmajorversion=%s\nminorversion=%s\nsha256=%s\n' "$name" "$major" "$minor" \
  "$sha256" > "$out/version.txt.signed"
openssl pkeyutl -sign -rawin -inkey "$key" -in "$out/version.txt.signed" -out "$out/version.txt.sig"
{
  cat "$out/version.txt.signed"
  printf 'signature=%s\n' "$(od -An -v -tx1 "$out/version.txt.sig" | tr -d ' \n')"
} > "$out/version.txt.tmp"
rm "$out/version.txt.signed" "$out/version.txt.sig"
# Version file last: a server never offers a version whose files are not there yet.
mv "$out/application.tmp" "$out/application"
mv "$out/application.sig.tmp" "$out/application.sig"
mv "$out/version.txt.tmp" "$out/version.txt"
echo "$out: version $major.$minor signed"
