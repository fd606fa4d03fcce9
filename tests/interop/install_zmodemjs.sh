#!/bin/sh
# Installs the zmodem.js package (a second ZMODEM implementation, the peer
# of the interop tests) into DIR/node_modules, unless that version is there
# already.  npm's own cache keeps later installs off the network.
# Usage: install_zmodemjs.sh DIR VERSION
set -u
dir=$1
version=$2
for p in node npm; do
  command -v "$p" >/dev/null 2>&1 || { echo "install_zmodemjs: $p is not installed (scripts/test-all.sh installs it)"; exit 1; }
done
installed=$(node -e "try { console.log(require('$dir/node_modules/zmodem.js/package.json').version) } catch (e) {}" 2>/dev/null)
if [ "$installed" = "$version" ]; then
  echo "install_zmodemjs: zmodem.js $version is installed in $dir"
  exit 0
fi
mkdir -p "$dir" || exit 1
# A package.json of its own, so that npm installs here and not in a parent.
[ -f "$dir/package.json" ] || echo '{"name": "vorn-interop-peers", "private": true}' >"$dir/package.json"
npm install --prefix "$dir" --no-audit --no-fund --no-save --loglevel=error "zmodem.js@$version" || {
  echo "install_zmodemjs: npm could not install zmodem.js $version"; exit 1; }
echo "install_zmodemjs: installed zmodem.js $version in $dir"
