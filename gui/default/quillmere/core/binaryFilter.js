angular.module('quillmere.core')
    .filter('binary', function () {
        'use strict';
        return binaryText;
    });
