#!/usr/bin/perl
# Writes a tiny MaxMind-format City database for the places tests (Debian's
# libmaxmind-db-writer-perl). Nothing binary is kept in the repository: the tests run this.
#   perl tests/relay/places/make-geo-db.pl OUT.mmdb          IPv6 tree (IPv4 reachable through it)
#   perl tests/relay/places/make-geo-db.pl --ipv4 OUT.mmdb   IPv4-only tree
use strict;
use warnings;
use utf8;
use MaxMind::DB::Writer::Tree;

my $ip_version = 6;
if (@ARGV && $ARGV[0] eq '--ipv4') { $ip_version = 4; shift @ARGV; }
my $out = shift @ARGV or die "usage: $0 [--ipv4] OUT.mmdb\n";

my %types = (
  city         => 'map',
  country      => 'map',
  subdivisions => [ 'array', 'map' ],
  names        => 'map',
  geoname_id   => 'uint32',
  iso_code     => 'utf8_string',
  en           => 'utf8_string',
  de           => 'utf8_string',
);

sub place {
  my (%a) = @_;
  my %r;
  $r{city} = { geoname_id => $a{city_id}, names => $a{city_names} } if $a{city_names};
  $r{subdivisions} = [ { iso_code => $a{region_code}, names => { en => $a{region} } } ] if $a{region};
  $r{country} = { iso_code => $a{cc}, names => { en => $a{country} } } if $a{country};
  return \%r;
}

my $tree = MaxMind::DB::Writer::Tree->new(
  ip_version            => $ip_version,
  record_size           => 24,
  database_type         => 'Ambly-Test-City',
  languages             => ['en'],
  description           => { en => 'Places for the Ambly relay tests' },
  map_key_type_callback => sub { $types{ $_[0] } },
  alias_ipv6_to_ipv4    => ($ip_version == 6 ? 1 : 0),
);

# Two cities in one region, a city in another country with non-ASCII names, a record that only
# knows its country, and a city whose name exists in German only.
$tree->insert_network('81.2.69.0/24', place(city_id => 2643743, city_names => { en => 'London' },
  region => 'England', region_code => 'ENG', country => 'United Kingdom', cc => 'GB'));
$tree->insert_network('81.2.71.0/24', place(city_id => 2643123, city_names => { en => 'Manchester' },
  region => 'England', region_code => 'ENG', country => 'United Kingdom', cc => 'GB'));
$tree->insert_network('89.160.20.0/24', place(city_id => 2694762, city_names => { en => 'Linköping' },
  region => 'Östergötland County', region_code => 'E', country => 'Sweden', cc => 'SE'));
$tree->insert_network('2.125.160.0/19', place(country => 'United Kingdom', cc => 'GB'));
$tree->insert_network('175.16.199.0/24', place(city_id => 2038180, city_names => { de => 'Tschangtschun' },
  region => 'Jilin Sheng', region_code => '22', country => 'China', cc => 'CN'));
if ($ip_version == 6) {
  $tree->insert_network('2001:218::/32', place(city_id => 1850147, city_names => { en => 'Tokyo' },
    region => 'Tokyo', region_code => '13', country => 'Japan', cc => 'JP'));
}

open my $fh, '>:raw', $out or die "cannot write $out: $!\n";
$tree->write_tree($fh);
close $fh or die "cannot write $out: $!\n";
